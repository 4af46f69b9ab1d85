// A library loaded at run time: the functions bound are the library's own,
// and each way of failing says which library, and which function.
#include "loaded_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(LoadedLibraryTest, BindsTheLibrarysFunctions)
{
    Result<LoadedLibrary> libc = LoadedLibrary::open("libc.so.6");
    ASSERT_TRUE(libc) << libc.error().message();
    decltype(&::getpid) getpid = nullptr;
    libc.value().bind(getpid, "getpid");
    EXPECT_FALSE(libc.value().missing());
    ASSERT_NE(getpid, nullptr);
    EXPECT_EQ(getpid(), ::getpid());
}

TEST(LoadedLibraryTest, FailuresNameTheLibrary)
{
    const Result<LoadedLibrary> none = LoadedLibrary::open("libidplate-none.so.0");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "load libidplate-none.so.0: libidplate-none.so.0: cannot "
              "open shared object file: No such file or directory");

    // The first function the library lacks is the one named; the others
    // are still bound.
    Result<LoadedLibrary> libc = LoadedLibrary::open("libc.so.6");
    ASSERT_TRUE(libc) << libc.error().message();
    decltype(&::getpid) first = &::getpid;
    decltype(&::getpid) found = nullptr;
    decltype(&::getpid) second = &::getpid;
    libc.value().bind(first, "idplate_no_such_function");
    libc.value().bind(found, "getpid");
    libc.value().bind(second, "idplate_nor_this_one");
    EXPECT_EQ(first, nullptr);
    EXPECT_NE(found, nullptr);
    EXPECT_EQ(second, nullptr);
    const std::optional<Error> missing = libc.value().missing();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message(), "load libc.so.6: no function idplate_no_such_function");
}
