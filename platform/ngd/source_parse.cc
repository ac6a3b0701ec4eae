// source_parse.cc -- the text form of the source nodes' messages.
#include "source_parse.h"

#include "ng_sources.h"

namespace {

// Static tables that tie each control message of the two source node types to its text form. The
// two command lists at the end are the entry points: a row gives a cookie and command number, the
// command's name, then the type of its argument and the type of its reply, with null where there
// is none. Those types lead to field tables that find each member by name and offset, so the text
// follows the structs in ng_sources.h. This array type covers a per-hook counter set: 6 counters
// of 8 bytes, 48 bytes in all.
const ng_parse_type six_counts_type = {NGP_ARRAY, 6 * 8, 0, nullptr, &ng_parse_uint64_type, 6};
// Offsets come from offsetof, but the value type is chosen by hand: a member whose width changes
// needs its row changed too. flags and hooks use the hex type because they are read as bits. The
// null row ends the table, so new rows go above it.
const ng_parse_field iface_stats_fields[] = {
	{"frames_in", &ng_parse_uint64_type, offsetof(ng_iface_stats, frames_in)},
	{"frames_out", &ng_parse_uint64_type, offsetof(ng_iface_stats, frames_out)},
	{"bytes_in", &ng_parse_uint64_type, offsetof(ng_iface_stats, bytes_in)},
	{"bytes_out", &ng_parse_uint64_type, offsetof(ng_iface_stats, bytes_out)},
	{"delivered", &ng_parse_uint64_type, offsetof(ng_iface_stats, delivered)},
	{"refused", &ng_parse_uint64_type, offsetof(ng_iface_stats, refused)},
	{"nomem", &ng_parse_uint64_type, offsetof(ng_iface_stats, nomem)},
	{"truncated", &ng_parse_uint64_type, offsetof(ng_iface_stats, truncated)},
	{"kernel_packets", &ng_parse_uint64_type, offsetof(ng_iface_stats, kernel_packets)},
	{"kernel_drops", &ng_parse_uint64_type, offsetof(ng_iface_stats, kernel_drops)},
	{"kernel_freeze", &ng_parse_uint64_type, offsetof(ng_iface_stats, kernel_freeze)},
	{"threads", &ng_parse_uint32_type, offsetof(ng_iface_stats, threads)},
	{"running", &ng_parse_uint32_type, offsetof(ng_iface_stats, running)},
	{"ifindex", &ng_parse_uint32_type, offsetof(ng_iface_stats, ifindex)},
	{"flags", &ng_parse_hint32_type, offsetof(ng_iface_stats, flags)},
	{"hooks", &ng_parse_hint32_type, offsetof(ng_iface_stats, hooks)},
	{"hook_delivered", &six_counts_type, offsetof(ng_iface_stats, hook_delivered)},
	{"hook_refused", &six_counts_type, offsetof(ng_iface_stats, hook_refused)},
	{nullptr, nullptr, 0},
};
const ng_parse_type iface_stats_type = ng_parse_struct<ng_iface_stats>(iface_stats_fields);

// Fixed-size string, for a member inside a struct: the members after it keep their offsets however
// short the path is.
const ng_parse_type pcap_file_type = {NGP_STRING, NG_PCAP_PATHSIZ, 0, nullptr, nullptr, 0};
// Same limit but variable length, for a path that is the whole argument of setfile.
const ng_parse_type pcap_path_type = {NGP_VSTRING, NG_PCAP_PATHSIZ, 0, nullptr, nullptr, 0};
const ng_parse_type pcap_text_type = {NGP_STRING, NG_PCAP_MSGSIZ, 0, nullptr, nullptr, 0};
// Byte size and element count both come from NG_PCAP_MAX_THREADS and must agree; a limit of 4
// would give 32 bytes.
const ng_parse_type thread_frames_type = {NGP_ARRAY, NG_PCAP_MAX_THREADS * 8, 0, nullptr,
    &ng_parse_uint64_type, NG_PCAP_MAX_THREADS};
// error is the one signed number here; the other numeric rows are unsigned.
const ng_parse_field pcap_status_fields[] = {
	{"state", &ng_parse_uint32_type, offsetof(ng_pcap_status, state)},
	{"pace", &ng_parse_uint32_type, offsetof(ng_pcap_status, pace)},
	{"linktype", &ng_parse_uint32_type, offsetof(ng_pcap_status, linktype)},
	{"error", &ng_parse_int32_type, offsetof(ng_pcap_status, error)},
	{"frames_sent", &ng_parse_uint64_type, offsetof(ng_pcap_status, frames_sent)},
	{"frames_refused", &ng_parse_uint64_type, offsetof(ng_pcap_status, frames_refused)},
	{"bytes_sent", &ng_parse_uint64_type, offsetof(ng_pcap_status, bytes_sent)},
	{"frames_skipped", &ng_parse_uint64_type, offsetof(ng_pcap_status, frames_skipped)},
	{"elapsed_usec", &ng_parse_uint64_type, offsetof(ng_pcap_status, elapsed_usec)},
	{"file", &pcap_file_type, offsetof(ng_pcap_status, file)},
	{"message", &pcap_text_type, offsetof(ng_pcap_status, message)},
	{"threads", &ng_parse_uint32_type, offsetof(ng_pcap_status, threads)},
	{"thread_frames", &thread_frames_type, offsetof(ng_pcap_status, thread_frames)},
	{nullptr, nullptr, 0},
};
const ng_parse_type pcap_status_type = ng_parse_struct<ng_pcap_status>(pcap_status_fields);

}  // namespace

const ng_cmdlist ng_iface_cmdlist[] = {
	{NGM_IFACE_COOKIE, NGM_IFACE_GET_STATS, "getstats", nullptr, &iface_stats_type},
	{NGM_IFACE_COOKIE, NGM_IFACE_SET_THREADS, "setthreads", &ng_parse_uint32_type, nullptr},
	{NGM_IFACE_COOKIE, NGM_IFACE_HOLD, "hold", &ng_parse_uint32_type, nullptr},
	{NGM_IFACE_COOKIE, NGM_IFACE_RELEASE, "release", nullptr, nullptr},
	{0, 0, nullptr, nullptr, nullptr},
};

// setthreads is also a command name in the interface list; the cookie in each row keeps the two
// apart. start and stop carry no data either way, so both type columns are null.
const ng_cmdlist ng_pcap_cmdlist[] = {
	{NGM_PCAP_COOKIE, NGM_PCAP_SET_FILE, "setfile", &pcap_path_type, nullptr},
	{NGM_PCAP_COOKIE, NGM_PCAP_SET_PACE, "setpace", &ng_parse_uint32_type, nullptr},
	{NGM_PCAP_COOKIE, NGM_PCAP_START, "start", nullptr, nullptr},
	{NGM_PCAP_COOKIE, NGM_PCAP_STOP, "stop", nullptr, nullptr},
	{NGM_PCAP_COOKIE, NGM_PCAP_GET_STATUS, "getstatus", nullptr, &pcap_status_type},
	{NGM_PCAP_COOKIE, NGM_PCAP_SET_THREADS, "setthreads", &ng_parse_uint32_type, nullptr},
	{0, 0, nullptr, nullptr, nullptr},
};
