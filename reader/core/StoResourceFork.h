// A classic Macintosh resource fork read into memory: every resource by type code and ID,
// for parsers that find their archive's details in the fork rather than in the data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "reader/core/StoData.h"

class StoHandle;

struct StoResource {
    uint32_t type = 0;
    int32_t id = 0;
    uint8_t attributes = 0;
    uint32_t dataOffset = 0; // into the data area
    std::optional<int32_t> nameOffset; // into the name list; none for an unnamed resource
    std::optional<StoData> nameData;
    std::optional<StoData> data; // none when no resource starts at dataOffset
};

class StoResourceFork {
public:
    using ResourcesOfType = std::map<int32_t, StoResource>;

    // None for no handle; else the fork at the handle's position. Exceptions of the reads pass.
    static std::shared_ptr<StoResourceFork> resourceForkWithHandle(const std::shared_ptr<StoHandle>& handle);
    // The same, but a failure sets *error (when given) and yields none.
    static std::shared_ptr<StoResourceFork> resourceForkWithHandle(
        const std::shared_ptr<StoHandle>& handle, int* error);

    // Reads the fork at the handle's position and replaces the resources with it.
    void parseFromHandle(StoHandle& handle);

    std::optional<StoData> resourceDataForType(uint32_t type, int32_t identifier) const;
    const std::map<uint32_t, ResourcesOfType>& resources() const { return resources_; }

private:
    std::map<uint32_t, ResourcesOfType> resources_;
};
