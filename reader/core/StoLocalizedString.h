// Display texts are looked up with their English text as the key. There are no translations
// yet, so the English text is the answer.
#pragma once

#include <string>
#include <string_view>

inline std::string StoLocalizedString(std::string_view english)
{
    return std::string(english);
}
