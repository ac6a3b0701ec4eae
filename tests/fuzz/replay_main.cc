// Runs the inputs of a fuzz target (files, or folders of files) through its
// entry point once each: the corpus as a regression test, without the
// fuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static void
collect(const std::string &path, std::vector<std::string> *out)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
		std::exit(1);
	}
	if (!S_ISDIR(st.st_mode)) {
		out->push_back(path);
		return;
	}
	DIR *d = opendir(path.c_str());
	while (struct dirent *e = d ? readdir(d) : nullptr)
		if (e->d_name[0] != '.')
			collect(path + "/" + e->d_name, out);
	if (d)
		closedir(d);
}

int
main(int argc, char **argv)
{
	std::vector<std::string> files;
	for (int i = 1; i < argc; i++)
		collect(argv[i], &files);
	std::sort(files.begin(), files.end());
	if (files.empty()) {
		std::fprintf(stderr, "no inputs\n");
		return 1;
	}
	for (const std::string &f : files) {
		std::ifstream in(f, std::ios::binary);
		std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	}
	std::printf("%zu inputs replayed\n", files.size());
	return 0;
}
