// platform/mapped_file.h on the system's own files: the view holds the file's bytes, writes
// to it stay in this process, and pages given back read as the file again while a written
// page outside the range keeps its write (the bring-up's patched head); where /proc tells
// the resident size of a POSIX build, giving the pages back lowers it.
#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kSize = 3 * 1024 * 1024 + 123;  // pages and a partial one at the end

std::vector<uint8_t> pattern() {
    std::vector<uint8_t> bytes(kSize);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    }
    return bytes;
}

// The process's resident size in KiB where the system tells it in /proc, else -1.
long resident_kib() {
    FILE *status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) {
            kib = std::atol(line + 6);
        }
    }
    std::fclose(status);
    return kib;
}

std::vector<uint8_t> file_bytes(FILE *file) {
    std::vector<uint8_t> bytes(kSize);
    EXPECT_EQ(std::fseek(file, 0, SEEK_SET), 0);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    return bytes;
}

TEST(MappedFile, WritesStayPrivateAndGivenBackPagesReadAsTheFile) {
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::vector<uint8_t> bytes = pattern();
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fflush(file), 0);

    int error = -1;
    platform::MappedFile *map = platform::map_file(file, kSize, &error);
    ASSERT_NE(map, nullptr) << "error " << error;
    EXPECT_EQ(error, 0);
    uint8_t *view = platform::mapped_bytes(map);
    EXPECT_EQ(std::memcmp(view, bytes.data(), kSize), 0);

    // The head is patched, as the bring-up patches an image's DCD area.
    std::memset(view + 52, 0xA5, 1600);
    EXPECT_EQ(file_bytes(file), bytes) << "a write to the view reached the file";

    // Every page is read, then all but the first given back, from inside that first page:
    // it is only partly in the range and keeps its write.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < kSize; i += 512) {
        sum = static_cast<uint8_t>(sum + view[i]);
    }
    const long before = resident_kib();
    platform::mapped_release(map, 1652, kSize - 1652);
    // Where the system tells the resident size, the 3 MiB read are given back. (The Windows
    // build only takes them out of its working set, which Wine, where it runs beside the
    // Linux build, does not model: its /proc shows the Unix process.)
    const long after = resident_kib();
#ifndef _WIN32
    if (before >= 0) {
        EXPECT_LE(after, before - 2048) << "resident " << before << " KiB, then " << after;
    }
#else
    (void)before;
    (void)after;
#endif
    EXPECT_EQ(view[52], 0xA5);
    EXPECT_EQ(view[1651], 0xA5);
    EXPECT_EQ(std::memcmp(view + 1652, bytes.data() + 1652, kSize - 1652), 0);
    EXPECT_EQ(std::memcmp(view, bytes.data(), 52), 0);

    platform::unmap_file(map);
    platform::unmap_file(nullptr);
    std::fclose(file);
}

}  // namespace
