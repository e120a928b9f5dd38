// The qelvo_sae extension module: the whole package in one library.
//
// Executing the module puts an importer on sys.meta_path that serves every
// module of the package from the bytecode and source compiled into this
// library, then runs the root package body in the module's namespace.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <marshal.h>

#include <cstring>

#include "embedded.hpp"

namespace {

using qelvo_sae_frame::EmbeddedModule;
using qelvo_sae_frame::kMagicNumber;
using qelvo_sae_frame::kModuleCount;
using qelvo_sae_frame::kModules;

constexpr const char kImporterName[] = "qelvo_sae.EmbeddedImporter";
constexpr const char kRootName[] = "qelvo_sae";

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Owns one strong reference and releases it on every path out of a scope.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* owned) : obj_(owned) {}
    ~Ref() { Py_XDECREF(obj_); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    PyObject* get() const { return obj_; }
    PyObject* release() {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    explicit operator bool() const { return obj_ != nullptr; }

  private:
    PyObject* obj_ = nullptr;
};

struct Importer {
    PyObject_HEAD
    PyObject* location;  // str: path of this library
};

Importer* as_importer(PyObject* self) { return reinterpret_cast<Importer*>(self); }

const EmbeddedModule* find_module(const char* name) {
    for (std::size_t i = 0; i < kModuleCount; ++i) {
        if (std::strcmp(kModules[i].name, name) == 0) {
            return &kModules[i];
        }
    }
    return nullptr;
}

// The entry for `fullname`, or nullptr when this library does not hold it.
// Sets an exception only when `fullname` is not a str.
const EmbeddedModule* lookup(PyObject* fullname, bool* failed) {
    *failed = false;
    if (!PyUnicode_Check(fullname)) {
        PyErr_Format(PyExc_TypeError, "module name must be str, not %.100s",
                     Py_TYPE(fullname)->tp_name);
        *failed = true;
        return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(fullname);
    if (name == nullptr) {
        *failed = true;
        return nullptr;
    }
    return find_module(name);
}

// Like lookup, but a module this library does not hold is an ImportError.
const EmbeddedModule* require(PyObject* fullname) {
    bool failed = false;
    const EmbeddedModule* entry = lookup(fullname, &failed);
    if (entry == nullptr && !failed) {
        Ref message(PyUnicode_FromFormat("qelvo_sae holds no module %R", fullname));
        if (message) {
            PyErr_SetImportError(message.get(), fullname, nullptr);
        }
    }
    return entry;
}

// Where a module lives inside the library: <library>/qelvo_sae/core/options.py.
PyObject* origin_of(PyObject* location, const EmbeddedModule* entry) {
    return PyUnicode_FromFormat("%U%c%s", location, static_cast<int>(kSeparator),
                                entry->inner_path);
}

// A copy of `code` whose code objects, nested ones included, name `filename`,
// so tracebacks and inspect point at the module's place in the library.
PyObject* with_filename(PyObject* code, PyObject* filename) {
    Ref consts(PyObject_GetAttrString(code, "co_consts"));
    if (!consts) {
        return nullptr;
    }
    if (!PyTuple_Check(consts.get())) {
        PyErr_SetString(PyExc_TypeError, "co_consts is not a tuple");
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(consts.get());
    Ref fixed(PyTuple_New(count));
    if (!fixed) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
        PyObject* replacement =
            PyCode_Check(item) ? with_filename(item, filename) : Py_NewRef(item);
        if (replacement == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(fixed.get(), i, replacement);  // steals
    }
    Ref replace(PyObject_GetAttrString(code, "replace"));
    if (!replace) {
        return nullptr;
    }
    Ref args(PyTuple_New(0));
    if (!args) {
        return nullptr;
    }
    Ref kwargs(Py_BuildValue("{sOsO}", "co_filename", filename, "co_consts", fixed.get()));
    if (!kwargs) {
        return nullptr;
    }
    return PyObject_Call(replace.get(), args.get(), kwargs.get());
}

PyObject* load_code(PyObject* location, const EmbeddedModule* entry) {
    Ref raw(PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(entry->code),
                                           static_cast<Py_ssize_t>(entry->code_size)));
    if (!raw) {
        return nullptr;
    }
    if (!PyCode_Check(raw.get())) {
        PyErr_Format(PyExc_ImportError, "qelvo_sae: the bytecode of %s is damaged",
                     entry->name);
        return nullptr;
    }
    Ref filename(origin_of(location, entry));
    if (!filename) {
        return nullptr;
    }
    return with_filename(raw.get(), filename.get());
}

// Runs `code` in `module`'s namespace, as the import system runs a module body.
int run_body(PyObject* module, PyObject* code) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) {
        return -1;
    }
    Ref key(PyUnicode_FromString("__builtins__"));
    if (!key || PyDict_SetDefault(globals, key.get(), PyEval_GetBuiltins()) == nullptr) {
        return -1;
    }
    Ref result(PyEval_EvalCode(code, globals, globals));
    return result ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The importer: a meta path finder and loader for the modules of this library.

PyObject* importer_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "path", "target", nullptr};
    PyObject* fullname = nullptr;
    PyObject* path = Py_None;
    PyObject* target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec",
                                     const_cast<char**>(keywords), &fullname, &path,
                                     &target)) {
        return nullptr;
    }
    bool failed = false;
    const EmbeddedModule* entry = lookup(fullname, &failed);
    if (failed) {
        return nullptr;
    }
    if (entry == nullptr) {
        Py_RETURN_NONE;  // not ours: the rest of the import system decides
    }
    Ref origin(origin_of(as_importer(self)->location, entry));
    if (!origin) {
        return nullptr;
    }
    Ref util(PyImport_ImportModule("importlib.util"));
    if (!util) {
        return nullptr;
    }
    Ref factory(PyObject_GetAttrString(util.get(), "spec_from_file_location"));
    if (!factory) {
        return nullptr;
    }
    // The factory asks is_package and gives packages their __path__.
    Ref call_args(PyTuple_Pack(2, fullname, origin.get()));
    if (!call_args) {
        return nullptr;
    }
    Ref call_kwargs(Py_BuildValue("{sO}", "loader", self));
    if (!call_kwargs) {
        return nullptr;
    }
    return PyObject_Call(factory.get(), call_args.get(), call_kwargs.get());
}

PyObject* importer_create_module(PyObject*, PyObject*) {
    Py_RETURN_NONE;  // the import system's default module object serves
}

PyObject* importer_get_code(PyObject* self, PyObject* fullname) {
    const EmbeddedModule* entry = require(fullname);
    if (entry == nullptr) {
        return nullptr;
    }
    return load_code(as_importer(self)->location, entry);
}

PyObject* importer_get_source(PyObject*, PyObject* fullname) {
    const EmbeddedModule* entry = require(fullname);
    if (entry == nullptr) {
        return nullptr;
    }
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(entry->source),
                                static_cast<Py_ssize_t>(entry->source_size), "strict");
}

PyObject* importer_is_package(PyObject*, PyObject* fullname) {
    const EmbeddedModule* entry = require(fullname);
    if (entry == nullptr) {
        return nullptr;
    }
    return PyBool_FromLong(entry->is_package ? 1 : 0);
}

PyObject* importer_exec_module(PyObject* self, PyObject* module) {
    Ref name(PyObject_GetAttrString(module, "__name__"));
    if (!name) {
        return nullptr;
    }
    Ref code(importer_get_code(self, name.get()));
    if (!code) {
        return nullptr;
    }
    if (run_body(module, code.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* importer_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s for %R>", kImporterName, as_importer(self)->location);
}

void importer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(as_importer(self)->location);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyMethodDef importer_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(importer_find_spec)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"create_module", importer_create_module, METH_O, nullptr},
    {"exec_module", importer_exec_module, METH_O, nullptr},
    {"get_code", importer_get_code, METH_O, nullptr},
    {"get_source", importer_get_source, METH_O, nullptr},
    {"is_package", importer_is_package, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot importer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(importer_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(importer_repr)},
    {Py_tp_methods, importer_methods},
    {0, nullptr},
};

PyType_Spec importer_spec = {
    kImporterName,
    sizeof(Importer),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    importer_slots,
};

PyObject* new_importer(PyObject* location) {
    Ref type(PyType_FromSpec(&importer_spec));
    if (!type) {
        return nullptr;
    }
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type.get());
    PyObject* self = tp->tp_alloc(tp, 0);  // takes its own reference to the type
    if (self == nullptr) {
        return nullptr;
    }
    as_importer(self)->location = Py_NewRef(location);
    return self;
}

bool is_our_importer(PyObject* obj) {
    return std::strcmp(Py_TYPE(obj)->tp_name, kImporterName) == 0;
}

// Removes every importer of ours from sys.meta_path: a failed first import
// must not leave one behind, and a re-executed module must not add a second.
int remove_importers(PyObject* meta_path) {
    for (Py_ssize_t i = PyList_GET_SIZE(meta_path) - 1; i >= 0; --i) {
        if (is_our_importer(PyList_GET_ITEM(meta_path, i))) {
            if (PySequence_DelItem(meta_path, i) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// The root module was made by the extension loader, which has no source to
// give. Its loader becomes the importer, so tracebacks through the root
// body find their lines and a reload runs the body again. A module loaded
// without the package layout gets the __path__ that makes it a package.
int adopt_root(PyObject* module, PyObject* importer, PyObject* location) {
    if (!PyObject_HasAttrString(module, "__path__")) {
        Ref path(PyList_New(1));
        if (!path) {
            return -1;
        }
        PyList_SET_ITEM(path.get(), 0, Py_NewRef(location));
        if (PyObject_SetAttrString(module, "__path__", path.get()) < 0) {
            return -1;
        }
    }
    if (PyObject_SetAttrString(module, "__loader__", importer) < 0) {
        return -1;
    }
    Ref spec(PyObject_GetAttrString(module, "__spec__"));
    if (!spec) {
        return -1;
    }
    if (spec.get() == Py_None) {
        return 0;
    }
    if (PyObject_SetAttrString(spec.get(), "loader", importer) < 0) {
        return -1;
    }
    Ref locations(PyObject_GetAttrString(spec.get(), "submodule_search_locations"));
    if (!locations) {
        return -1;
    }
    if (locations.get() == Py_None) {
        Ref path(PyObject_GetAttrString(module, "__path__"));
        if (!path || PyObject_SetAttrString(spec.get(), "submodule_search_locations",
                                            path.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int qelvo_sae_exec(PyObject* module) {
    if (PyImport_GetMagicNumber() != kMagicNumber) {
        PyErr_SetString(PyExc_ImportError,
                        "qelvo_sae was built for another Python version; "
                        "reinstall it for this interpreter");
        return -1;
    }
    Ref location(PyModule_GetFilenameObject(module));
    if (!location) {
        return -1;
    }
    Ref importer(new_importer(location.get()));
    if (!importer) {
        return -1;
    }
    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed
    if (meta_path == nullptr || !PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_ImportError, "qelvo_sae: sys.meta_path is not a list");
        return -1;
    }
    if (remove_importers(meta_path) < 0 || PyList_Insert(meta_path, 0, importer.get()) < 0) {
        return -1;
    }
    const EmbeddedModule* root = find_module(kRootName);
    Ref code(root == nullptr ? nullptr : load_code(location.get(), root));
    if (root == nullptr) {
        PyErr_SetString(PyExc_ImportError, "qelvo_sae: the library holds no package body");
    }
    if (code && adopt_root(module, importer.get(), location.get()) == 0 &&
        run_body(module, code.get()) == 0) {
        return 0;
    }
    // Leave the interpreter as it was before the import, then report.
    PyObject* error = PyErr_GetRaisedException();
    int cleanup = remove_importers(meta_path);
    if (cleanup < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(error);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(qelvo_sae_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kRootName,
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // no module-level functions
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qelvo_sae(void) { return PyModuleDef_Init(&module_def); }
