// quib is one extension module with Python submodules beside it (quib.aio,
// quib.serve, quib._sansio) in the directory quib/ next to its file: giving
// the module a __path__ makes it their package, while `import quib` stays
// the extension itself with every name and text it has.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "package.h"

int quib_addpackagepath(PyObject *module) {
	// Set by the importer before the module runs; a module made any other
	// way (embedded, say) simply has no submodules.
	PyObject *file = PyObject_GetAttrString(module, "__file__");
	if (file == nullptr) {
		PyErr_Clear();
		return 0;
	}
	PyObject *path = nullptr;
	PyObject *os = PyImport_ImportModule("os.path");
	if (os != nullptr) {
		PyObject *dir = PyObject_CallMethod(os, "dirname", "O", file);
		if (dir != nullptr) {
			PyObject *sub = PyObject_CallMethod(os, "join", "Os", dir, "quib");
			if (sub != nullptr)
				path = Py_BuildValue("[N]", sub);
			Py_DECREF(dir);
		}
		Py_DECREF(os);
	}
	Py_DECREF(file);
	if (path == nullptr)
		return -1;
	int failed = PyObject_SetAttrString(module, "__path__", path);
	Py_DECREF(path);
	PyObject *name = failed == 0 ? PyModule_GetNameObject(module) : nullptr;
	if (name != nullptr) {
		failed = PyObject_SetAttrString(module, "__package__", name);
		Py_DECREF(name);
	}
	return failed == 0 && name != nullptr ? 0 : -1;
}
