// Command-line driver for the reading library, used by tests and benchmarks.
// Extraction arrives with the extraction driver; until then it only reports that.
#include <cstdio>

int main(int argc, char** argv)
{
    (void)argv;
    if (argc < 2) {
        std::fprintf(stderr, "usage: stowly-extract [-o DEST] [-p PASSWORD] [-e ENCODING] ARCHIVE...\n"
                             "       stowly-extract -l ARCHIVE\n");
        return 2;
    }
    std::fprintf(stderr, "stowly-extract: extraction is not available yet\n");
    return 1;
}
