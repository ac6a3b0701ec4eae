// export.h -- the pieces of tallix-export, shared by its files.
//
// tallix-export reads record files and writes their records out as CSV,
// JSON lines or IPFIX, or prints the live counters of hooks as metrics.
// Functions return 0, or -1 for a failure they have reported.
#ifndef TALLIX_TOOL_EXPORT_H
#define TALLIX_TOOL_EXPORT_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "ng_tallix.h"
#include "ng_tallix6.h"

// One record file of the run, with what its name tells.
struct export_file {
	const char *path;        // nullptr: standard input
	const char *name;        // the name without its folder; "-" for stdin
	char node[64];           // from NODE.HOOK.YYYY-MM-DD.rec, else ""
	char hook[64];
	uint64_t start;          // byte offset the export of this run starts at
	uint64_t delivered;      // bytes of the file now exported (whole records)
	uint64_t out_size;       // -d: size of the output file after them
	bool known;              // -P: the state names this file
	bool visited;            // this run knows where its export of the file stands
	int family;              // 4: tallix records, 6: tallix6 (after its header)
};

// What the command line set.
struct export_options {
	const char *collector;   // -c HOST:PORT
	bool tcp;                // -t tcp
	uint32_t domain;         // -o: observation domain id
	bool domain_set;         // -o given: one domain for every file
	uint32_t enterprise;     // -E: enterprise number of the uid element
	size_t max_message;      // -m: largest IPFIX message, 0: the path's
	unsigned refresh;        // -R: templates again after this many messages
	uint64_t rate;           // -r: records per second over UDP, 0: no limit
	int timeout;             // -w: seconds for connect, send and acks
	const char *host;        // -H: the host column
	const char *out_dir;     // -d: one output file per record file
};
extern export_options xopt;

// Set by SIGINT, SIGTERM and SIGHUP: stop sending, keep what went out.
extern volatile sig_atomic_t export_stop;

// Records are handed to a format in batches of one file.
struct export_format {
	const char *name;
	const char *suffix;      // -d output files: NAME minus ".rec", then this
	int (*begin)(export_file *f, FILE *out);
	int (*put)(export_file *f, const flow_record *recs, size_t n);
	int (*end)(export_file *f);  // the file's records are all handed over
	int (*finish)();             // the run's last: wait for what is in flight
	// The records of a tallix6 file; nullptr: the format carries no IPv6.
	int (*put6)(export_file *f, const flow6_record *recs, size_t n);
};
extern const export_format csv_format;
extern const export_format json_format;
extern const export_format ipfix_format;

// The whole program; main() is only this.
int export_main(int argc, char **argv);

// -- IPFIX and NetFlow v9 ---------------------------------------------------------
constexpr uint16_t IPFIX_VERSION = 10;
constexpr uint16_t NETFLOW9_VERSION = 9;
constexpr size_t IPFIX_HEADER_SIZE = 16;
constexpr size_t NETFLOW9_HEADER_SIZE = 20;
constexpr size_t FLOW_SET_HEADER_SIZE = 4;
constexpr uint16_t FLOW_TEMPLATE_ID = 256;          // the data records
constexpr uint16_t FLOW_OPTIONS_TEMPLATE_ID = 258;  // the sampling options
constexpr uint16_t FLOW_UID_ELEMENT = 1;     // enterprise-specific, under xopt.enterprise
constexpr uint32_t IPFIX_DOC_ENTERPRISE = 32473;  // the number set aside for documentation
constexpr uint16_t FLOW_TEMPLATE6_ID = 257;         // the tallix6 data records
constexpr size_t FLOW_DATA_RECORD_SIZE = 64;
constexpr size_t FLOW_DATA6_RECORD_SIZE = 88;

// What a record's file tells beyond the record itself.
struct flow_meta {
	uint32_t domain;         // observation domain (NetFlow v9: source ID)
	uint32_t ingress;        // ingressInterface: the interface of an "_in" hook
	uint32_t egress;         // egressInterface: the interface of an "_out" hook
	uint8_t direction;       // flowDirection: 0 ingress, 1 egress
};

// How one protocol lays out what the exporter sends.
struct flow_protocol {
	const char *name;
	size_t header_size;
	size_t templates_size;   // what put_templates writes
	unsigned template_records;  // records in it (NetFlow v9 counts them)
	bool sequence_counts_messages;  // NetFlow v9; IPFIX counts data records
	unsigned char *(*put_templates)(unsigned char *p, uint32_t domain);
	void (*put_header)(unsigned char *msg, size_t len, unsigned records, uint32_t sequence,
	    uint32_t domain, time_t now, uint32_t uptime_ms);
};
extern const flow_protocol ipfix_protocol;
extern const flow_protocol netflow9_protocol;
extern const export_format netflow9_format;

// One data record at p (flow_records.h, inline): flow_put_record and
// flow_put_record6; start and end are the seconds of flowStartSeconds and
// flowEndSeconds.

// -- sequence numbers (-P) -------------------------------------------------------
// Kept with the positions, per destination and observation domain: the
// number the next message to that domain carries. Without -P every run
// starts at 0.
uint32_t sequence_next(const char *destination, uint32_t domain);
void sequence_note(const char *destination, uint32_t domain, uint32_t next);

// -- metrics ---------------------------------------------------------------------
// Prints the counters of the hooks named NODE:HOOK as Prometheus text.
int metrics_main(int argc, char **argv);

#endif
