// A shared library the station loads by its soname when a run first needs
// it, instead of linking it. The dynamic loader maps and relocates a linked
// library, and every library it needs in turn, at each start of the
// program, whether the run calls it or not; for libpq and cairo that was
// most of a short run's time.
#pragma once

#include "error.h"

#include <optional>

class LoadedLibrary {
public:
    // Loads the library, resolving all it needs at once (a missing symbol
    // fails here, not in the middle of a call). It stays loaded until the
    // process ends: nothing unloads it. soname must outlive the object (a
    // literal). "load SONAME: <the loader's message>" when it cannot be
    // loaded.
    static Result<LoadedLibrary> open(const char* soname);

    // Points function at the library's function of that name; one the
    // library lacks leaves it null, and missing() names the first such.
    template <typename Function>
    void bind(Function*& function, const char* name)
    {
        function = reinterpret_cast<Function*>(symbol(name));
    }

    // "load SONAME: no function NAME" for the first function bind did not
    // find; nothing when every one was found.
    std::optional<Error> missing() const;

private:
    LoadedLibrary(const char* soname, void* handle) : soname_(soname), handle_(handle) {}
    void* symbol(const char* name);

    const char* soname_;
    void* handle_;
    const char* missing_ = nullptr;
};
