#include "image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

namespace {

template <typename Device>
Image board(const ProductAgnosticEeprom& common, const Device& device)
{
    Image image;
    image.put(0, encodeWithCRC(common))
        .put(common.ProductSpecificEepromOffset, encodeWithCRC(device));
    return image;
}

} // namespace

Image duKoBoard(const ProductAgnosticEeprom& common, const KyxDuKoSpecificEeprom& device)
{
    return board(common, device);
}

Image wiZuBoard(const ProductAgnosticEeprom& common, const KyxWiZuSpecificEeprom& device)
{
    return board(common, device);
}

void forceCRC(Bytes& raw, std::uint32_t target)
{
    if (raw.size() < 8)
        throw std::invalid_argument("forceCRC needs a header and four bytes");
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    // The register after the bytes that stay, then the register the last
    // four bytes must lead to, run backwards: each table entry has its own
    // top byte, so every step back is unique.
    const Bytes head(raw.begin(), raw.end() - 4);
    const std::uint32_t before = ~crcOf(head);
    std::uint32_t reg = ~target;
    for (int step = 0; step < 4; ++step) {
        std::uint32_t index = 0;
        while ((table[index] >> 24) != (reg >> 24))
            ++index;
        reg = ((reg ^ table[index]) << 8) | index;
    }
    const std::uint32_t tail = reg ^ before;
    for (std::size_t i = 0; i < 4; ++i)
        raw[raw.size() - 4 + i] = static_cast<std::byte>((tail >> (8 * i)) & 0xFF);
}

std::string readFile(const std::string& path)
{
    std::string data;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        while (const std::size_t n = std::fread(buf, 1, sizeof buf, f))
            data.append(buf, n);
        std::fclose(f);
    }
    return data;
}

TempDir::TempDir()
{
    char name[] = "/tmp/idplate-test-XXXXXX";
    if (!::mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    ::chmod(name, 0755);
    path_ = name;
}

TempDir::~TempDir()
{
    ::nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::write(const std::string& name, const Bytes& data, unsigned mode) const
{
    return write(name, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                 mode);
}

std::string TempDir::write(const std::string& name, std::string_view data, unsigned mode) const
{
    const std::string path = path_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot create " + path);
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
        throw std::runtime_error("cannot write " + path);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
    return path;
}

std::vector<std::string> listing(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
                names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace testing_support
