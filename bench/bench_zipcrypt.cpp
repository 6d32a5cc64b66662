// AES-256 zip decryption: a 200 MB stored entry made by 7zz, decrypted and authenticated by
// our handle with the table cipher and with the AES instructions, beside `7zz x -mmt=1`
// extracting the same archive; prints MB/s and our wall time relative to 7zz's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reader/codecs/StoSHA1Hardware.h"
#include "reader/codecs/StoWinZipAESHandle.h"
#include "reader/core/StoFileHandle.h"

namespace {

// 200 MiB, which is 209,715,200 bytes.
constexpr size_t entrySize = 200u << 20;

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Text-like bytes with noise, so that nothing about them is special to the cipher.
void writeInput(const std::string& path)
{
    std::vector<uint8_t> data(entrySize);
    uint32_t seed = 7;
    for (size_t i = 0; i < data.size(); i++) {
        // This is a linear congruential step. seed >> 27 keeps the top 5 bits, 0 to 31, so each
        // byte lies between 'a' (97) and 128.
        seed = seed * 1664525 + 1013904223;
        data[i] = static_cast<uint8_t>('a' + (seed >> 27));
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

struct Entry {
    int64_t offset, storedSize;
};

// The one entry's data: local header fields (7zz writes the sizes there).
Entry locateEntry(StoHandle& zip)
{
    // These are zip local-header offsets: the compressed size at 18 and the name and extra lengths
    // at 26 and 28. The fixed part of the header is 30 bytes. The entry is assumed to sit at
    // offset 0.
    zip.seekToFileOffset(18);
    uint32_t stored = zip.readUInt32LE();
    zip.seekToFileOffset(26);
    int nameLength = zip.readUInt16LE(), extraLength = zip.readUInt16LE();
    return {30 + nameLength + extraLength, stored};
}

double decryptOnce(const std::string& zipPath, AESCTRXorFunction function, bool* ok)
{
    // The timed part includes opening the file and finding the entry.
    auto start = std::chrono::steady_clock::now();
    auto zip = StoFileHandle::fileHandleForReadingAtPath(zipPath);
    Entry entry = locateEntry(*zip);
    zip->seekToFileOffset(entry.offset);
    // The password matches the -psecret given to 7zz, and 32 is the key length for AES-256.
    StoWinZipAESHandle handle(zip, entry.storedSize, StoData(std::string_view("secret")), 32);
    handle.setKeystreamFunction(function);
    std::vector<uint8_t> buffer(1 << 16);
    int64_t total = 0;
    while (int32_t got = handle.readAtMost(static_cast<int32_t>(buffer.size()), buffer.data()))
        total += got;
    *ok = total == static_cast<int64_t>(entrySize) && handle.isChecksumCorrect();
    return seconds(start);
}

// The bulk of the authentication: whole blocks through the SHA instructions.
double sha1HardwareOnce()
{
    std::vector<uint8_t> data(1 << 16, 0x5A);
    uint32_t state[5] = {};
    auto start = std::chrono::steady_clock::now();
    // Each call takes the 64 KiB buffer as 1024 blocks of 64 bytes.
    for (size_t done = 0; done < entrySize; done += data.size())
        SHA1CompressBlocksHardware(state, data.data(), data.size() / 64);
    // Testing state[0] makes the returned value depend on the hashing, so the loop cannot be
    // dropped. It adds at most 1e-9 s.
    return seconds(start) + (state[0] == 1 ? 1e-9 : 0);
}

double hmacOnce()
{
    std::vector<uint8_t> data(1 << 16, 0x5A);
    auto start = std::chrono::steady_clock::now();
    HMAC_SHA1_CTX hmac;
    HMACSHA1Reset(&hmac);
    // The first 32 bytes of the buffer serve as the key. The data then goes in as 64 KiB pieces
    // until entrySize is reached.
    HMACSHA1AddKey(&hmac, data.data(), 32);
    HMACSHA1EndKey(&hmac);
    HMACSHA1StartData(&hmac);
    for (size_t done = 0; done < entrySize; done += data.size())
        HMACSHA1AddData(&hmac, data.data(), data.size());
    uint8_t digest[20];
    HMACSHA1Finish(digest, &hmac);
    return seconds(start);
}

template<class Run> double best(Run run)
{
    double fastest = 1e9;
    for (int round = 0; round < 3; round++)
        fastest = std::min(fastest, run());
    return fastest;
}

} // namespace

int main()
{
    auto dir = std::filesystem::temp_directory_path() / "stowly-bench-zipcrypt";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "out");
    std::string input = (dir / "data.bin").string(), zip = (dir / "aes256.zip").string();
    writeInput(input);
    std::string make = "cd '" + dir.string()
        + "' && 7zz a -bso0 -bsp0 -tzip -mx=0 -mem=AES256 -psecret aes256.zip data.bin";
    if (std::system(make.c_str()) != 0) {
        std::printf("7zz could not make the archive\n");
        return 1;
    }
    std::string extract
        = "7zz x -bso0 -bsp0 -mmt=1 -y -psecret -o'" + (dir / "out").string() + "' '" + zip + "'";
    double tool = best([&] {
        auto start = std::chrono::steady_clock::now();
        int rc = std::system(extract.c_str());
        if (rc != 0) std::printf("7zz failed\n");
        return seconds(start);
    });

    // When there is no hardware AES, okHardware starts true, so the exit status then depends only
    // on the table run.
    bool okTable = false, okHardware = !AESCTRHardwareAvailable();
    double table = best([&] { return decryptOnce(zip, AESCTRXorBlocksSoftware, &okTable); });
    // hardware stays 0 when the instructions are absent, and that row prints "n/a" instead.
    double hardware = AESCTRHardwareAvailable()
        ? best([&] { return decryptOnce(zip, AESCTRXorBlocksHardware, &okHardware); })
        : 0;
    double hmac = best(hmacOnce);

    double mb = entrySize / 1e6;
    std::printf("%-34s %10s %12s\n", "AES-256, 200 MB stored entry", "MB/s", "time / 7zz");
    // 7zz is the baseline, so its ratio is 1.0 by definition.
    std::printf("%-34s %10.1f %12.2f\n", "7zz x -mmt=1 (to disk)", mb / tool, 1.0);
    std::printf("%-34s %10.1f %12.2f%s\n", "ours, table AES + HMAC", mb / table, table / tool,
        okTable ? "" : "  WRONG");
    if (AESCTRHardwareAvailable())
        std::printf("%-34s %10.1f %12.2f%s\n", "ours, AES instructions + HMAC", mb / hardware,
            hardware / tool, okHardware ? "" : "  WRONG");
    else
        std::printf("%-34s %10s\n", "ours, AES instructions", "n/a");
    std::printf("%-34s %10.1f\n", "HMAC-SHA1 alone, table SHA-1", mb / hmac);
    // The SHA-only row is printed only when the SHA instructions are available.
    if (SHA1HardwareAvailable())
        std::printf("%-34s %10.1f\n", "SHA-1 alone, SHA instructions", mb / best(sha1HardwareOnce));
    std::filesystem::remove_all(dir);
    // Exits with 1 when either decryption returned wrong data or failed authentication.
    return okTable && okHardware ? 0 : 1;
}
