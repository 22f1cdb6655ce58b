#!/usr/bin/env bash
# Installs the C library from a configured build folder into the prefix
# WORK_DIR/install and builds the C, Fortran and C++ example programs against the
# INSTALLED package, once through its CMake package (find_package(libvantor CONFIG))
# and once through pkg-config, with every warning an error.  Prints the programs,
# separated by ':', on the last line.  (tests/python/test_c_fortran_julia_doc.py
# runs the build lines of docs/c_fortran_julia.md, as written, against the prefix.)
#
#   tools/build_installed_programs.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$(realpath -m "$1")  # absolute: CMake takes a relative CMAKE_PREFIX_PATH from its build folder
work=$(realpath -m "$2")
cd "$(dirname "$0")/.."
root=$(pwd)
prefix="$work/install"
rm -rf "$prefix" "$work/build-examples" "$work/programs-pkgconfig"
cmake --install "$build" --prefix "$prefix" >/dev/null

# CMake package.
cmake -S "$root/examples" -B "$work/build-examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build-examples" >/dev/null

# pkg-config.
out="$work/programs-pkgconfig"
mkdir -p "$out"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir=$(pkg-config --variable=libdir libvantor)
module=$(pkg-config --variable=fortran_module_source libvantor)
read -r -a flags <<<"$(pkg-config --cflags --libs libvantor)"
cc -std=c99 -Wall -Wextra -Werror "$root/examples/c/vantor_c_example.c" "${flags[@]}" -Wl,-rpath,"$libdir" \
   -o "$out/vantor_c_example"
gfortran -std=f2008 -Wall -Werror -J "$out" "$module" "$root/examples/fortran/vantor_fortran_example.f90" \
   "${flags[@]}" -Wl,-rpath,"$libdir" -o "$out/vantor_fortran_example"
c++ -std=c++20 -Wall -Wextra -Werror "$root/examples/embed_example.cpp" "${flags[@]}" -Wl,-rpath,"$libdir" \
   -o "$out/vantor_example"

programs=""
for dir in "$work/build-examples" "$out"; do
    for name in vantor_c_example vantor_fortran_example vantor_example; do
        programs="$programs${programs:+:}$dir/$name"
    done
done
echo "$programs"
