// modules.cc -- dlopen-based module loading for the kernel.
#include "modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "../kern/kern.h"

namespace {

struct loaded_module {
	std::string type;     // the type its file is named after
	std::string file;
	void *handle;
	module_t mod;
};

std::mutex modules_lock;
std::string module_dir;
std::vector<loaded_module> loaded;  // under modules_lock

loaded_module *find_loaded(const char *name)
{
	for (auto &m : loaded)
		if (m.type == name || (m.mod && std::strcmp(kern::module_name(m.mod), name) == 0))
			return &m;
	return nullptr;
}

// Why a file or folder may not be trusted with code that runs as the host:
// "" when root or the host's own user owns it and no one else may write
// to it. A folder with the sticky bit (such as /tmp) may be writable by
// others: no one else can then rename or remove what its owner keeps in
// it, and what is kept there is checked in its turn.
std::string untrusted(const struct stat &st, bool folder)
{
	char buf[96];
	if (st.st_uid != 0 && st.st_uid != geteuid()) {
		std::snprintf(buf, sizeof buf, "owned by uid %u, neither root nor ngd's own user",
		    static_cast<unsigned>(st.st_uid));
		return buf;
	}
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(folder && (st.st_mode & S_ISVTX) != 0)) {
		std::snprintf(buf, sizeof buf, "writable by its %s (mode %04o)",
		    (st.st_mode & S_IWOTH) != 0 ? "group and others" : "group",
		    static_cast<unsigned>(st.st_mode & 07777));
		return buf;
	}
	return "";
}

// Checks that the module file and every folder above it
// (after following every link) may be trusted. 0, or EPERM (ENOENT for a
// file gone) after a console line that names the offending path.
int check_trusted(const std::string &file, std::string *resolved)
{
	char real[PATH_MAX];
	if (realpath(file.c_str(), real) == nullptr)
		return errno == ENOENT ? ENOENT : EPERM;
	*resolved = real;
	std::string path = real;
	struct stat st;
	int fd = open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0) {
		kern::printf("ngd: refusing module %s: %s\n", real, std::strerror(errno));
		return EPERM;
	}
	int r = fstat(fd, &st);
	close(fd);
	if (r != 0 || !S_ISREG(st.st_mode)) {
		kern::printf("ngd: refusing module %s: not a regular file\n", real);
		return EPERM;
	}
	std::string why = untrusted(st, false);
	while (why.empty() && path != "/") {
		size_t slash = path.rfind('/');
		path = slash == 0 ? "/" : path.substr(0, slash);
		if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
			why = "not a folder";
			break;
		}
		why = untrusted(st, true);
	}
	if (!why.empty()) {
		if (path == real)
			kern::printf("ngd: refusing module %s: the file is %s\n", real, why.c_str());
		else
			kern::printf("ngd: refusing module %s: folder %s is %s\n", real, path.c_str(), why.c_str());
		return EPERM;
	}
	return 0;
}

}  // namespace

void modules_set_dir(const std::string &dir)
{
	std::lock_guard<std::mutex> g(modules_lock);
	module_dir = dir;
}

const std::string &modules_dir()
{
	return module_dir;
}

bool module_type_name_ok(const char *type)
{
	size_t n = std::strlen(type);
	if (n == 0 || n >= NG_TYPESIZ)
		return false;
	for (size_t i = 0; i < n; i++) {
		char c = type[i];
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		        c == '_' || c == '-'))
			return false;
	}
	return true;
}

int modules_load(const char *type)
{
	if (!module_type_name_ok(type))
		return EINVAL;
	std::lock_guard<std::mutex> g(modules_lock);
	if (kern::type_find(type) != nullptr)
		return EEXIST;
	std::string file = module_dir + "/ng_" + type + ".so";
	struct stat st;
	if (stat(file.c_str(), &st) != 0)
		return ENOENT;
	// The file's code runs as soon as it is mapped: it must be trusted first.
	std::string real;
	if (int error = check_trusted(file, &real); error != 0)
		return error;
	void *handle = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (handle == nullptr) {
		kern::printf("ngd: %s: %s\n", file.c_str(), dlerror());
		return ENOEXEC;
	}
	auto *decl = static_cast<const module_declaration *>(dlsym(handle, MODULE_DECLARATION_SYMBOL));
	if (decl == nullptr) {
		kern::printf("ngd: %s: no %s\n", file.c_str(), MODULE_DECLARATION_SYMBOL);
		dlclose(handle);
		return ENOEXEC;
	}
	module_t mod = nullptr;
	int error = kern::module_load(decl, &mod);
	if (error != 0) {
		kern::printf("ngd: %s: load failed: %s\n", file.c_str(), std::strerror(error));
		dlclose(handle);
		return error;
	}
	loaded.push_back({type, file, handle, mod});
	kern::printf("ngd: loaded module %s from %s\n", decl->name, file.c_str());
	if (kern::type_find(type) == nullptr) {
		kern::printf("ngd: %s: registers no type \"%s\"\n", file.c_str(), type);
		return ENXIO;
	}
	return 0;
}

int modules_autoload(const char *type)
{
	int error = modules_load(type);
	if (error == EEXIST)
		return 0;
	// No such module: the type is unknown, not a file missing.
	if (error == ENOENT || error == EINVAL)
		return ENXIO;
	return error;
}

int modules_unload(const char *type)
{
	std::lock_guard<std::mutex> g(modules_lock);
	loaded_module *m = find_loaded(type);
	if (m == nullptr)
		return ENOENT;
	int error = kern::module_unload(m->mod);
	if (error != 0)
		return error;
	kern::printf("ngd: unloaded module %s\n", m->file.c_str());
	dlclose(m->handle);
	loaded.erase(loaded.begin() + (m - loaded.data()));
	return 0;
}

std::vector<std::string> modules_types()
{
	std::lock_guard<std::mutex> g(modules_lock);
	std::vector<std::string> out;
	for (auto &m : loaded)
		out.push_back(m.type);
	return out;
}

void modules_close_all()
{
	std::lock_guard<std::mutex> g(modules_lock);
	for (auto &m : loaded)
		dlclose(m.handle);
	loaded.clear();
}
