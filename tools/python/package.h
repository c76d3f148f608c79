// See package.cpp.
#pragma once

#include <Python.h>

// Makes the module the package of the Python files in quib/ beside it.
// 0, or -1 with an exception set.
int quib_addpackagepath(PyObject *module);
