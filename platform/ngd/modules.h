// modules.h -- node types loaded from shared objects, as a kernel loads
// its modules: the module of type T is the file ng_T.so in the module
// directory. A module is loaded on the first use of its type or when asked,
// and unloaded only when no node of its types exists.
#ifndef TALLIX_NGD_MODULES_H
#define TALLIX_NGD_MODULES_H

#include <string>
#include <vector>

// Sets the module directory; call before any load.
void modules_set_dir(const std::string &dir);
const std::string &modules_dir();

// True when `type` can name a module file: letters, digits, '_' and '-',
// 1 to 31 characters. Anything else could reach outside the directory.
bool module_type_name_ok(const char *type);

// Loads the module of a type. 0; EEXIST when the type is already there;
// EINVAL for a bad name; ENOENT when there is no such file; EPERM when the
// file or a folder above it is owned by another user than root and the
// host's own, or is writable by its group or others (a console line names
// it); ENOEXEC when the file is not a loadable module; or the module's own
// load error.
int modules_load(const char *type);
// The kernel's loader for unknown types: 0 when the type exists after it.
int modules_autoload(const char *type);
// Unloads the module that registered a type (also found by module name).
// EBUSY while a node of its types exists; ENOENT when no module has it.
int modules_unload(const char *type);
// Types that modules registered (for listings).
std::vector<std::string> modules_types();
// Closes every module's file; call after the kernel has unloaded them.
void modules_close_all();

#endif
