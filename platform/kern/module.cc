// module.cc -- modules and node types: loading a module from its
// declaration and sending it its events, the registry of node types, and
// the loader callbacks the host installs.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "graph_private.h"

using namespace kern::detail;

// Loads and unloads modules and keeps the list of node types they register. module_load parks its
// new record in a thread-local and runs the declaration's init; module_register_init picks the
// record up there, sends MOD_LOAD and leaves the result for module_load to read. A handler that
// forwards to ng_mod_event then turns load and unload into type_register and type_unregister. The
// module and type lists are guarded by graph_mtx, which is released before handlers run because
// the registry functions lock it themselves.
struct module {
	char name[64] = {};
	// Stays null for a module that registered itself outside module_load.
	const module_declaration *decl = nullptr;
	moduledata_t *data = nullptr;
	int load_error = 0;
};

namespace kern::detail {

// ---- the registry's tables ---------------------------------------------------

// The tables outlive static destruction: threads of the host may still
// run while the process exits.
std::vector<ng_type *> &types = *new std::vector<ng_type *>;
std::vector<ng_type *> &unloading = *new std::vector<ng_type *>;   // no new nodes while they unload
std::function<int(const char *)> &type_loader = *new std::function<int(const char *)>;
std::function<int(const char *)> &name_resolver = *new std::function<int(const char *)>;
std::mutex callbacks_mtx;

}  // namespace kern::detail

namespace {

// In load order, which shutdown_all walks backwards; guarded by graph_mtx.
auto &modules = *new std::vector<module *>;
// Per thread, so loads running in parallel do not pick up each other's record.
thread_local module *loading_module = nullptr;

}  // namespace

namespace kern::detail {

// The caller holds graph_mtx.
ng_type *type_find_locked(const char *name)
{
	for (ng_type *t : types)
		if (std::strcmp(t->name, name) == 0)
			return t;
	return nullptr;
}

}  // namespace kern::detail

// ---- modules ----------------------------------------------------------------

void module_register_init(const void *data)
{
	auto *md = static_cast<moduledata_t *>(const_cast<void *>(data));
	module *mod = loading_module;
	bool stray = mod == nullptr;
	// No module_load is running on this thread, so the record is made here, and listed or deleted
	// below according to the handler's result.
	if (stray) {
		mod = new module;
		std::snprintf(mod->name, sizeof mod->name, "%s", md->name ? md->name : "");
	}
	mod->data = md;
	mod->load_error = md->evhand != nullptr ? md->evhand(mod, MOD_LOAD, md->priv) : 0;
	if (stray) {
		std::lock_guard<std::mutex> g(graph_mtx);
		if (mod->load_error == 0)
			modules.push_back(mod);
		else
			delete mod;
	}
}

int ng_mod_event(module_t mod, int event, void *data)
{
	ng_type *type = static_cast<ng_type *>(data);
	int r = 0;
	switch (event) {
	case MOD_LOAD:
		if ((r = kern::type_register(type)) != 0)
			return r;
		// The type is already registered when its own handler runs; if that handler fails, the
		// registration is undone and its error returned.
		if (type->mod_event != nullptr && (r = type->mod_event(mod, event, data)) != 0)
			kern::type_unregister(type);
		return r;
	case MOD_UNLOAD: {
		{
			std::lock_guard<std::mutex> g(graph_mtx);
			// Tested under the same lock that marks the type as unloading, so the count cannot
			// change between the two steps.
			if (type->refs > 0)
				return EBUSY;
			unloading.push_back(type);
		}
		if (type->mod_event != nullptr)
			r = type->mod_event(mod, event, data);
		// A type whose handler refuses stays registered, and the mark is taken off either way.
		if (r == 0)
			r = kern::type_unregister(type);
		std::lock_guard<std::mutex> g(graph_mtx);
		std::erase(unloading, type);
		return r;
	}
	default:
		return type->mod_event != nullptr ? type->mod_event(mod, event, data) : 0;
	}
}

namespace kern {

void init()
{
	detail::ticker_start();
}

void shutdown_all()
{
	// IDs are copied so that the lock is free during shutdown; a node that has gone before its
	// turn is simply not found.
	std::vector<ng_ID_t> ids;
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		for (auto &[id, n] : nodes_by_id)
			ids.push_back(id);
	}
	std::sort(ids.begin(), ids.end());
	for (ng_ID_t id : ids) {
		if (node_p n = node_by_id(id)) {
			node_shutdown(n);
			ng_unref_node(n);
		}
	}
	std::vector<module *> mods;
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		mods = modules;
	}
	// Modules go after the nodes, since a type with references answers EBUSY, and newest first, so
	// a later module leaves before those it was loaded after.
	for (auto it = mods.rbegin(); it != mods.rend(); ++it)
		module_unload(*it);
	quiesce();
	detail::ticker_stop();
}

int module_load(const module_declaration *decl, module_t *out)
{
	call_scope cs;
	if (decl == nullptr || decl->init == nullptr || decl->data == nullptr || decl->name == nullptr)
		return EINVAL;
	// The list ends at a null name. Just the "netgraph" entry is checked, with both bounds
	// inclusive: for 5..7, versions 5 and 7 pass and 8 gives ENOEXEC.
	for (const mod_dependency *d = decl->depends; d != nullptr && d->name != nullptr; d++) {
		if (std::strcmp(d->name, "netgraph") == 0 &&
		    (static_cast<int>(NG_ABI_VERSION) < d->version.md_ver_minimum ||
		     static_cast<int>(NG_ABI_VERSION) > d->version.md_ver_maximum)) {
			kern::printf("module_load: %s needs netgraph %d..%d, this is %u\n", decl->name,
			    d->version.md_ver_minimum, d->version.md_ver_maximum, NG_ABI_VERSION);
			return ENOEXEC;
		}
	}
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		for (module *m : modules)
			if (std::strcmp(m->name, decl->name) == 0)
				return EEXIST;
	}
	detail::ticker_start();
	module *mod = new module;
	std::snprintf(mod->name, sizeof mod->name, "%s", decl->name);
	mod->decl = decl;
	// Saved and restored so that an init which itself loads a module gets its own record back
	// afterwards.
	module *outer = loading_module;
	loading_module = mod;
	decl->init(decl->data);
	loading_module = outer;
	// Null data means init never reached module_register_init, which counts as EINVAL; a handler's
	// own error takes precedence.
	if (mod->load_error != 0 || mod->data == nullptr) {
		int r = mod->load_error != 0 ? mod->load_error : EINVAL;
		delete mod;
		return r;
	}
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		modules.push_back(mod);
	}
	if (out != nullptr)
		*out = mod;
	return 0;
}

int module_unload(module_t mod)
{
	call_scope cs;
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		// Compares pointers without following them, so a handle no longer listed yields ENOENT.
		if (std::find(modules.begin(), modules.end(), mod) == modules.end())
			return ENOENT;
	}
	moduledata_t *md = mod->data;
	int r = md->evhand != nullptr ? md->evhand(mod, MOD_UNLOAD, md->priv) : 0;
	// On refusal the module stays listed and its handle remains valid.
	if (r != 0)
		return r;
	{
		std::lock_guard<std::mutex> g(graph_mtx);
		std::erase(modules, mod);
	}
	delete mod;
	return 0;
}

// The handle is good until module_unload deletes the record.
module_t module_find(const char *name)
{
	std::lock_guard<std::mutex> g(graph_mtx);
	for (module *m : modules)
		if (std::strcmp(m->name, name) == 0)
			return m;
	return nullptr;
}

const char *module_name(module_t mod)
{
	return mod->name;
}

// ---- types ------------------------------------------------------------------

int type_register(ng_type *type)
{
	if (type == nullptr || type->name == nullptr || !name_ok(type->name, NG_TYPESIZ, true))
		return EINVAL;
	// Requires an exact match, unlike the range a module declares for its dependency.
	if (type->version != NG_ABI_VERSION)
		return EINVAL;
	std::lock_guard<std::mutex> g(graph_mtx);
	if (type_find_locked(type->name) != nullptr)
		return EEXIST;
	type->refs = 0;
	// Stores the caller's pointer, so the type must stay in place until it is unregistered.
	types.push_back(type);
	return 0;
}

int type_unregister(ng_type *type)
{
	std::lock_guard<std::mutex> g(graph_mtx);
	// Matched by address: another type with the same name gives ENOENT.
	auto it = std::find(types.begin(), types.end(), type);
	if (it == types.end())
		return ENOENT;
	if (type->refs > 0)
		return EBUSY;
	types.erase(it);
	return 0;
}

ng_type *type_find(const char *name)
{
	std::lock_guard<std::mutex> g(graph_mtx);
	return type_find_locked(name);
}

// Returns copies of the names, which stay usable after a type is unregistered.
std::vector<std::string> type_list()
{
	std::lock_guard<std::mutex> g(graph_mtx);
	std::vector<std::string> out;
	for (ng_type *t : types)
		out.emplace_back(t->name);
	return out;
}

void set_type_loader(std::function<int(const char *type)> loader)
{
	std::lock_guard<std::mutex> g(callbacks_mtx);
	type_loader = std::move(loader);
}

void set_name_resolver(std::function<int(const char *name)> resolver)
{
	std::lock_guard<std::mutex> g(callbacks_mtx);
	name_resolver = std::move(resolver);
}

}  // namespace kern
