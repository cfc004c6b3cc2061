// The drift archive: the pickled model, its properties and the data drift
// constraints in one gzip-compressed tar file, written in full before it
// replaces the file it is named after.
#include "calvane.hpp"

#include <fcntl.h>

namespace calvane {
namespace {

void add_member(py::handle tar, const char *name, py::handle data) {
    py::object info = G("tarfile"_id).attr("TarInfo"_id)(name);
    pyext::set(info, "size"_id, py::int_(py::len(data)));
    tar.attr("addfile"_id)(info, G("io"_id).attr("BytesIO"_id)(data));
}

py::object json_bytes(py::handle document) {
    return G("json"_id).attr("dumps"_id)(document, "indent"_a = 4).attr("encode"_id)("utf8");
}

// Writes the archive to a temporary file beside `file_name` and renames it into
// place once complete, so a failure never leaves a truncated archive nor
// destroys the one already there.
void create_model_tar(py::object calvane, py::object constraints, py::object ddm_properties, py::object path_prefix,
                      py::object file_name) {
    py::object os = G("os"_id);
    py::object path = pyext::get(os, "path"_id);
    py::object tmp_path, raw, tar;
    try {
        os.attr("makedirs"_id)(path_prefix, "exist_ok"_a = true);
        py::object target = path.attr("realpath"_id)(file_name);
        tmp_path = path.attr("join"_id)(
            path.attr("dirname"_id)(target),
            py::str(".{}.{}.tmp")
                .format(path.attr("basename"_id)(target), pyext::get(G("uuid"_id).attr("uuid4"_id)(), "hex"_id)));
        py::object fd = os.attr("open"_id)(tmp_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
        try {
            raw = os.attr("fdopen"_id)(fd, "wb");
        } catch (py::error_already_set &) {
            os.attr("close"_id)(fd);
            throw;
        }
        tar = G("tarfile"_id).attr("open"_id)("name"_a = target, "mode"_a = "w:gz", "fileobj"_a = raw);

        if (pyext::truth(calvane)) add_member(tar, "calvane.pkl", G("pickle"_id).attr("dumps"_id)(calvane));
        if (ddm_properties.is_none()) ddm_properties = py::dict();
        set_item(ddm_properties, py::str("drift_model_version"), py::str("scikit-learn-{}").format(sklearn_version()));
        add_member(tar, "ddm_properties.json", json_bytes(ddm_properties));
        if (pyext::truth(constraints)) add_member(tar, "data_drift_constraints.json", json_bytes(constraints));

        tar.attr("close"_id)();
        tar = py::object();
        raw.attr("flush"_id)();
        os.attr("fsync"_id)(raw.attr("fileno"_id)());
        raw.attr("close"_id)();
        raw = py::object();
        os.attr("replace"_id)(tmp_path, target);
        tmp_path = py::object();
    } catch (py::error_already_set &e) {
        // Best-effort clean-up; the original error is the one reported.
        auto quietly = [](auto &&step) {
            try {
                step();
            } catch (py::error_already_set &) {
            }
        };
        if (tar) quietly([&] { pyext::get(tar, "fileobj"_id).attr("close"_id)(); });
        if (raw) quietly([&] { raw.attr("close"_id)(); });
        if (tmp_path) quietly([&] { os.attr("unlink"_id)(tmp_path); });
        if (e.matches(G("pickle"_id).attr("PickleError"_id)) || e.matches(G("tarfile"_id).attr("TarError"_id)) ||
            e.matches(PyExc_OSError))
            pyext::raise_in_handler(PyExc_Exception, "There was a problem creating tar file for drift detection model.",
                                    e);
        throw;
    }
}

}  // namespace

void init_archive(pyext::ClassDef &cls) {
    using pyext::P;
    cls.def_static("create_model_tar",
                   {P("calvane"), P("constraints", nullptr), P("ddm_properties", nullptr), P("path_prefix", "."),
                    P("file_name", "calvane.tar.gz")},
                   create_model_tar, "Write the drift archive (model, properties and constraints) to `file_name`.");
}

}  // namespace calvane
