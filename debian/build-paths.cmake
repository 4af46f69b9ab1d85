# Included by project() in package builds (debian/rules): the build
# directory lies inside the source tree, so mapping the tree's path to "."
# keeps where the package was built out of the debug information and of
# every expanded __FILE__. The option is handed to the compiler as one
# quoted word, so a path with blanks in it is mapped too.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
