#include "image.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace testing_support {

Image duKoBoard(const ProductAgnosticEeprom& common, const KyxDuKoSpecificEeprom& device)
{
    Image image;
    image.put(0, encodeWithCRC(common)).put(common.ProductSpecificEepromOffset, encodeWithCRC(device));
    return image;
}

Image wiZuBoard(const ProductAgnosticEeprom& common, const KyxWiZuSpecificEeprom& device)
{
    Image image;
    image.put(0, encodeWithCRC(common)).put(common.ProductSpecificEepromOffset, encodeWithCRC(device));
    return image;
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
    return write(name, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), mode);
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

} // namespace testing_support
