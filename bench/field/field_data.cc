// field_data.cc -- loading a generated capture and its truth.
#include "field_data.h"

#include <pcap/pcap.h>

#include <cstdio>

#include "flow_text.h"

namespace field {

std::string load_frames(const std::string &path, frames *out)
{
	char err[PCAP_ERRBUF_SIZE];
	pcap_t *p = pcap_open_offline(path.c_str(), err);
	if (!p)
		return err;
	if (pcap_datalink(p) != DLT_EN10MB) {
		pcap_close(p);
		return path + ": not an Ethernet capture";
	}
	struct pcap_pkthdr *h;
	const u_char *d;
	int rc;
	while ((rc = pcap_next_ex(p, &h, &d)) == 1) {
		// Taken before the append: frames of 60 and 100 bytes get offsets 0 and 60. Offsets,
		// unlike pointers, survive the vector's reallocation.
		out->offset.push_back(out->bytes.size());
		out->length.push_back(h->caplen);
		out->bytes.insert(out->bytes.end(), d, d + h->caplen);
	}
	// Only -1 is a read error; the end of the file gives -2. The message lives in p, so it is
	// copied before the close.
	std::string why = rc == -1 ? pcap_geterr(p) : "";
	pcap_close(p);
	return why;
}

std::string load_truth(const std::string &path, bool verbose, std::vector<truth_entry> *out)
{
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		return "cannot open " + path;
	char line[256], s[32], d[32];
	// Plain lines set none of these, so their entries keep ports and protocol 0.
	unsigned sp = 0, dp = 0, pr = 0;
	unsigned long long p, b;
	while (fgets(line, sizeof line, f)) {
		bool ok = verbose ? sscanf(line, "%31s %u %31s %u %u %llu %llu", s, &sp, d, &dp, &pr, &p, &b) == 7
		                  : sscanf(line, "%31s %31s %llu %llu", s, d, &p, &b) == 4;
		in_addr a, z;
		// Runs only after a full match, since a short one may leave s or d unset.
		ok = ok && inet_pton(AF_INET, s, &a) == 1 && inet_pton(AF_INET, d, &z) == 1;
		if (!ok) {
			fclose(f);
			return path + ": bad truth line: " + line;
		}
		out->push_back(truth_entry{a.s_addr, z.s_addr, uint16_t(sp), uint16_t(dp), uint8_t(pr), p, b});
	}
	fclose(f);
	return "";
}

}  // namespace field
