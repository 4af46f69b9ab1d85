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

// The functions a run takes from one library, loaded the first time the
// run needs them and kept to its end. Table is a struct of function
// pointers; bind fills every one of them from the library
// (library.bind(table.f, "f") for each).
template <typename Table>
class LibraryFunctions {
public:
    using Binder = void (*)(LoadedLibrary& library, Table& table);

    constexpr LibraryFunctions(const char* soname, Binder bind) : soname_(soname), bind_(bind) {}
    LibraryFunctions(const LibraryFunctions&) = delete;
    LibraryFunctions& operator=(const LibraryFunctions&) = delete;

    // Loads the library and binds the table the first time; nothing once
    // that has succeeded. The errors are LoadedLibrary's.
    std::optional<Error> load()
    {
        if (loaded_)
            return std::nullopt;
        Result<LoadedLibrary> library = LoadedLibrary::open(soname_);
        if (!library)
            return library.error();
        bind_(library.value(), table_);
        if (auto error = library.value().missing())
            return error;
        loaded_ = true;
        return std::nullopt;
    }

    bool loaded() const { return loaded_; }

    // The functions; only after load has succeeded.
    const Table& operator()() const { return table_; }

private:
    const char* soname_;
    Binder bind_;
    Table table_{};
    bool loaded_ = false;
};
