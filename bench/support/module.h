// module.h -- the accounting module, loaded once into the benchmark's own
// kernel, its console silent.
#ifndef TALLIX_BENCH_SUPPORT_MODULE_H
#define TALLIX_BENCH_SUPPORT_MODULE_H

#include <cstdlib>
#include <string>

#include "../../node/ng_tallix_node.h"
#include "../../platform/kern/kern.h"

namespace bench {

inline void load_tallix_once()
{
	static module_t mod = nullptr;
	if (mod != nullptr)
		return;
	kern::init();
	kern::console_set_sink([](const std::string &) {});
	if (kern::module_load(&ng_module_declaration, &mod) != 0)
		abort();
}

}  // namespace bench

#endif
