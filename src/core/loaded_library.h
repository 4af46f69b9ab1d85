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

// The table of the functions a run takes from one library, declared once,
// one line each, from a list of their names: FUNCTIONS(F) names each
// function as F(name). Each member is a pointer of the type the library's
// header gives the function, decltype(&::name), bound to the library's
// function of that name, so that a member's name, its type and the symbol
// it is bound to are one word: a misspelt name does not build, and no
// member can be bound to another function. Not one function of the
// library is linked.
#define IDPLATE_FUNCTION_POINTER(name) decltype(&::name) name = nullptr;
#define IDPLATE_BIND_FUNCTION(name) library.bind(table.name, #name);
#define IDPLATE_FUNCTION_TABLE(Table, FUNCTIONS)                                                   \
    struct Table {                                                                                 \
        FUNCTIONS(IDPLATE_FUNCTION_POINTER)                                                        \
        static void bind(LoadedLibrary& library, Table& table)                                     \
        {                                                                                          \
            FUNCTIONS(IDPLATE_BIND_FUNCTION)                                                       \
        }                                                                                          \
    }

// The functions a run takes from one library, loaded the first time the
// run needs them and kept to its end. Table is an IDPLATE_FUNCTION_TABLE.
template <typename Table>
class LibraryFunctions {
public:
    constexpr explicit LibraryFunctions(const char* soname) : soname_(soname) {}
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
        Table::bind(library.value(), table_);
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
    Table table_{};
    bool loaded_ = false;
};
