#include "loaded_library.h"

#include <dlfcn.h>
#include <string>

Result<LoadedLibrary> LoadedLibrary::open(const char* soname)
{
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return Error(std::string("load ") + soname + ": " + ::dlerror());
    return LoadedLibrary(soname, handle);
}

void* LoadedLibrary::symbol(const char* name)
{
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr && missing_ == nullptr)
        missing_ = name;
    return symbol;
}

std::optional<Error> LoadedLibrary::missing() const
{
    if (missing_ == nullptr)
        return std::nullopt;
    return Error(std::string("load ") + soname_ + ": no function " + missing_);
}
