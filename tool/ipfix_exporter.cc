// ipfix_exporter.cc -- records as IPFIX or NetFlow v9 messages to a
// collector, over UDP (either) or TCP (IPFIX).
//
// One data template describes every record; an options template and its
// record say that every packet was counted (sampling 1 in 1). Templates
// belong to an observation domain: each domain gets them before its first
// data. Over TCP they open the session; over UDP, where a collector may
// start or lose state at any time, they go out again every few messages
// and at least once a minute. A message holds the records of one file
// only, so that what the collector has taken maps to a position in that
// file. Over TCP a message counts as delivered once the collector's end
// has acknowledged all its bytes; over UDP once it was sent, since nothing
// acknowledges a datagram. Sequence numbers follow what was delivered, and
// with -P run on from one run to the next.
#include <err.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "export.h"
#include "flow_context.h"
#include "flow_records.h"

static constexpr time_t TEMPLATE_SECONDS = 60;
static constexpr uint8_t TCP_STATE_CLOSE = 7;  // tcpi_state of a connection that is gone
static constexpr size_t UDP_MAX_MESSAGE = 65535 - 20 - 8;  // one IPv4 datagram
static constexpr size_t TCP_MAX_MESSAGE = 65535;           // the header's length field

static inline void put16(unsigned char *p, uint16_t v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}

// -- the session ---------------------------------------------------------------

static const flow_protocol *proto = &ipfix_protocol;
static int sock = -1;
static bool failed;
static char peer[300];
static std::string destination;    // names the sequence numbers in the state
static size_t max_message;
static unsigned char msg[TCP_MAX_MESSAGE];
static size_t msg_len;
static uint32_t msg_records;
static unsigned msg_all_records;   // NetFlow v9's count: templates included
static size_t msg_record_size = FLOW_DATA_RECORD_SIZE;
static uint16_t msg_set_id = FLOW_TEMPLATE_ID;
static export_file *msg_file;
static uint64_t msg_end;           // file offset after the message's records
static struct timespec session_start;
static uint64_t times_cut;         // records with a time that did not fit 32 bits

// Per observation domain, within the session.
struct domain_state {
	uint32_t sequence;             // of the next message
	unsigned since_template;       // messages since the templates went out
	time_t template_time;
	bool template_sent;
	bool known;                    // its sequence number is read from the state
};
static std::map<uint32_t, domain_state> domains;
static domain_state *msg_domain;

// The file being exported: what its records carry besides their own
// fields, and its billing periods.
static flow_meta file_meta;
static std::vector<flow_period> periods;
static uint32_t file_ifindex;      // the hook's interface as the graph stands
static size_t period_at;

// Over TCP: messages written but not yet acknowledged, oldest first.
struct in_flight {
	uint64_t stream_end;           // stream bytes up to the message's end
	export_file *file;
	uint64_t file_end;
	uint32_t domain;
	uint32_t sequence_after;
};
static std::vector<in_flight> flight;
static size_t flight_head;
static uint64_t stream_written;

static struct timespec pace_start;
static uint64_t paced_records;

static double now_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// "host:port", "[v6 address]:port".
static int split_collector(const char *text, char *host, size_t hsize, char *port, size_t psize)
{
	const char *colon;
	if (text[0] == '[') {
		const char *close = strchr(text, ']');
		if (close == nullptr || close[1] != ':')
			return -1;
		snprintf(host, hsize, "%.*s", (int)(close - text - 1), text + 1);
		colon = close + 1;
	} else {
		colon = strrchr(text, ':');
		if (colon == nullptr)
			return -1;
		snprintf(host, hsize, "%.*s", (int)(colon - text), text);
	}
	snprintf(port, psize, "%s", colon + 1);
	return host[0] != '\0' && port[0] != '\0' ? 0 : -1;
}

static int path_mtu(int family)
{
	int mtu = 0;
	socklen_t len = sizeof mtu;
	if (family == AF_INET6) {
		if (getsockopt(sock, IPPROTO_IPV6, IPV6_MTU, &mtu, &len) < 0)
			return -1;
		return mtu - 40 - 8;
	}
	if (getsockopt(sock, IPPROTO_IP, IP_MTU, &mtu, &len) < 0)
		return -1;
	return mtu - 20 - 8;
}

// Connected on the first message: a run with nothing to export needs no
// collector. Over UDP the socket is connected too, so that a refusal
// (nothing listens there) comes back as the error of a later send.
static int open_session()
{
	char host[256], port[32];
	// A new transport session: its own templates; the sequence numbers
	// go on from the state.
	failed = false;
	domains.clear();
	stream_written = 0;
	flight.clear();
	flight_head = 0;
	paced_records = 0;
	snprintf(peer, sizeof peer, "%s", xopt.collector);
	if (split_collector(xopt.collector, host, sizeof host, port, sizeof port) < 0) {
		warnx("-c %s: want host:port", xopt.collector);
		return -1;
	}
	struct addrinfo hints = {}, *res;
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = xopt.tcp ? SOCK_STREAM : SOCK_DGRAM;
	int e = getaddrinfo(host, port, &hints, &res);
	if (e != 0) {
		warnx("collector %s: %s", xopt.collector, gai_strerror(e));
		return -1;
	}
	int saved = 0;
	for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
		sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
		if (sock < 0) {
			saved = errno;
			continue;
		}
		// Bounds connect and every send: a collector that stops reading
		// fails the run instead of holding it.
		struct timeval tv = {xopt.timeout, 0};
		setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
		if (!xopt.tcp) {
			int pmtu = ai->ai_family == AF_INET6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
			if (ai->ai_family == AF_INET6)
				setsockopt(sock, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
			else
				setsockopt(sock, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
		}
		if (connect(sock, ai->ai_addr, ai->ai_addrlen) == 0) {
			int family = ai->ai_family;
			freeaddrinfo(res);
			max_message = xopt.tcp ? TCP_MAX_MESSAGE : UDP_MAX_MESSAGE;
			if (!xopt.tcp) {
				int mtu = path_mtu(family);
				if (mtu > 0 && (size_t)mtu < max_message)
					max_message = (size_t)mtu;
			}
			if (xopt.max_message != 0 && xopt.max_message < max_message)
				max_message = xopt.max_message;
			size_t least = proto->header_size + proto->templates_size + FLOW_SET_HEADER_SIZE +
			    FLOW_DATA6_RECORD_SIZE;
			if (max_message < least) {
				warnx("collector %s: the templates and one record need a message of %zu bytes; "
				      "the path takes %zu (%s)", peer, least, max_message,
				    xopt.max_message != 0 && xopt.max_message == max_message ? "-m"
				                                                             : "its MTU");
				return -1;
			}
			clock_gettime(CLOCK_MONOTONIC, &pace_start);
			session_start = pace_start;
			return 0;
		}
		saved = errno;
		close(sock);
		sock = -1;
	}
	freeaddrinfo(res);
	errno = saved;
	if (errno == EINPROGRESS || errno == EAGAIN)
		warnx("connect to %s: no answer in %d seconds", peer, xopt.timeout);
	else
		warn("connect to %s", peer);
	return -1;
}

// Over TCP: the stream bytes the collector's end has acknowledged; the
// counter outlives a reset connection, so it still tells after a failure.
static uint64_t bytes_acked(uint8_t *state)
{
	struct tcp_info ti;
	socklen_t len = sizeof ti;
	memset(&ti, 0, sizeof ti);
	if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &ti, &len) < 0)
		return 0;
	if (state != nullptr)
		*state = ti.tcpi_state;
	return ti.tcpi_bytes_acked;
}

static void settle_acks()
{
	uint64_t acked = bytes_acked(nullptr);
	while (flight_head < flight.size() && flight[flight_head].stream_end <= acked) {
		const in_flight &m = flight[flight_head];
		m.file->delivered = m.file_end;
		sequence_note(destination.c_str(), m.domain, m.sequence_after);
		flight_head++;
	}
	if (flight_head == flight.size()) {
		flight.clear();
		flight_head = 0;
	}
}

// UDP has no flow control: a collector's socket buffer that overflows
// loses the datagrams silently, so they go at most xopt.rate records a
// second.
static void pace(uint32_t records)
{
	if (xopt.rate == 0 || xopt.tcp)
		return;
	paced_records += records;
	double due = (double)pace_start.tv_sec + pace_start.tv_nsec / 1e9 +
	    (double)paced_records / (double)xopt.rate;
	double wait = due - now_seconds();
	if (wait > 0) {
		struct timespec ts = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
		while (nanosleep(&ts, &ts) < 0 && errno == EINTR && !export_stop)
			;
	}
}

static int send_message()
{
	size_t off = 0;
	while (off < msg_len) {
		ssize_t n = send(sock, msg + off, msg_len - off, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR && !export_stop)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				warnx("send to %s: the collector took nothing for %d seconds", peer, xopt.timeout);
			else if (errno == EMSGSIZE)
				warnx("send to %s: a message of %zu bytes no longer fits the path; "
				      "run again to go on with smaller ones", peer, msg_len);
			else
				warn("send to %s", peer);
			return -1;
		}
		off += (size_t)n;
		// A datagram goes whole or not at all.
		if (!xopt.tcp)
			break;
	}
	return 0;
}

static void start_message()
{
	msg_len = proto->header_size;
	msg_all_records = 0;
	time_t now = time(nullptr);
	domain_state &d = *msg_domain;
	bool refresh = !xopt.tcp &&
	    (d.since_template >= xopt.refresh || now - d.template_time >= TEMPLATE_SECONDS);
	if (!d.template_sent || refresh) {
		msg_len = (size_t)(proto->put_templates(msg + msg_len, file_meta.domain) - msg);
		msg_all_records = proto->template_records;
		d.template_sent = true;
		d.template_time = now;
		d.since_template = 0;
	}
	// The data set's header; its length is set when the message goes.
	put16(msg + msg_len, msg_set_id);
	msg_len += FLOW_SET_HEADER_SIZE;
	msg_records = 0;
}

static uint32_t uptime_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint32_t)((ts.tv_sec - session_start.tv_sec) * 1000 +
	    (ts.tv_nsec - session_start.tv_nsec) / 1000000);
}

static int flush_message()
{
	if (msg_records == 0)
		return 0;
	size_t set_start = msg_len - msg_records * msg_record_size - FLOW_SET_HEADER_SIZE;
	put16(msg + set_start + 2, (uint16_t)(msg_len - set_start));
	domain_state &d = *msg_domain;
	proto->put_header(msg, msg_len, msg_all_records + msg_records, d.sequence, file_meta.domain,
	    time(nullptr), uptime_ms());
	if (send_message() < 0) {
		failed = true;
		if (xopt.tcp)
			settle_acks();
		return -1;
	}
	// IPFIX counts the flow records only: RFC 7011 counts the options
	// record too, but nfcapd does not, and counts an error for each.
	d.sequence += proto->sequence_counts_messages ? 1 : msg_records;
	d.since_template++;
	if (xopt.tcp) {
		stream_written += msg_len;
		flight.push_back({stream_written, msg_file, msg_end, file_meta.domain, d.sequence});
		settle_acks();
	} else {
		msg_file->delivered = msg_end;
		sequence_note(destination.c_str(), file_meta.domain, d.sequence);
	}
	pace(msg_records);
	msg_records = 0;
	msg_len = 0;
	return 0;
}

// The interface of the current period, when the ledger names what fed
// the hook; else the file's, from the graph as it stands.
static void period_interface()
{
	uint32_t ifindex = file_ifindex;
	if (period_at < periods.size() && periods[period_at].source_known) {
		const flow_period &pd = periods[period_at];
		ifindex = pd.iface[0] != '\0' ? flow_interface_index(pd.iface) : 0;
	}
	(file_meta.direction == 1 ? file_meta.egress : file_meta.ingress) = ifindex;
}

static int flow_begin(export_file *f, const flow_protocol *p)
{
	if (failed)
		return -1;
	proto = p;
	char key[400];
	snprintf(key, sizeof key, "%s/%s/%s", p == &netflow9_protocol ? "netflow9" : "ipfix",
	    xopt.tcp ? "tcp" : "udp", xopt.collector);
	destination = key;
	msg_file = f;
	msg_end = f->start;
	msg_len = 0;
	msg_records = 0;
	file_meta = flow_file_meta(f);
	file_ifindex = file_meta.direction == 1 ? file_meta.egress : file_meta.ingress;
	bool v6 = f->family == 6;
	flow_load_periods(f, v6 ? sizeof(tallix6_file_header) : 0,
	    v6 ? sizeof(flow6_record) : sizeof(flow_record), &periods);
	// The ledger tells the periods only when it accounts for every record.
	struct stat st;
	if (!periods.empty() && (f->path == nullptr || stat(f->path, &st) != 0 ||
	                            (uint64_t)st.st_size != periods.back().end_offset))
		periods.clear();
	period_at = 0;
	period_interface();
	return 0;
}

static int ipfix_begin(export_file *f, FILE *) { return flow_begin(f, &ipfix_protocol); }
static int netflow9_begin(export_file *f, FILE *) { return flow_begin(f, &netflow9_protocol); }

// dateTimeSeconds holds 0 to 2^32 - 1: a time outside goes as 0 (not
// known), and the run says how many records had one.
static uint32_t seconds_field(int64_t t, bool *cut)
{
	if (t >= 0 && t <= (int64_t)UINT32_MAX)
		return (uint32_t)t;
	*cut = true;
	return 0;
}

// The records of one batch, of either family: tallix records take 40
// bytes of the file and FLOW_DATA_RECORD_SIZE of a message, tallix6
// records 64 and FLOW_DATA6_RECORD_SIZE.
template <typename R, unsigned char *(*encode)(unsigned char *, const R *, const flow_meta *,
                          uint32_t, uint32_t)>
static int put_records(const R *recs, size_t n, uint16_t set_id, size_t size)
{
	if (failed)
		return -1;
	if (sock < 0 && open_session() < 0) {
		failed = true;
		return -1;
	}
	msg_domain = &domains[file_meta.domain];
	if (!msg_domain->known) {
		msg_domain->sequence = sequence_next(destination.c_str(), file_meta.domain);
		msg_domain->known = true;
	}
	msg_set_id = set_id;
	msg_record_size = size;
	for (size_t i = 0; i < n; i++) {
		if (msg_len == 0)
			start_message();
		// The record's period: its start stands in for a record without
		// a time; its end is the flow's end.
		while (period_at < periods.size() && periods[period_at].end_offset <= msg_end) {
			period_at++;
			period_interface();
		}
		const flow_period *pd = period_at < periods.size() ? &periods[period_at] : nullptr;
		const R *r = &recs[i];
		int64_t start = r->time != 0 ? r->time : pd != nullptr ? pd->start : 0;
		int64_t end = pd != nullptr && pd->end != 0 ? pd->end : start;
		bool cut = false;
		uint32_t start32 = seconds_field(start, &cut), end32 = seconds_field(end, &cut);
		times_cut += cut;
		encode(msg + msg_len, r, &file_meta, start32, end32);
		msg_len += size;
		msg_records++;
		msg_end += sizeof(R);
		if (msg_len + size > max_message && flush_message() < 0)
			return -1;
		if (export_stop)
			break;
	}
	return 0;
}

static int flow_put(export_file *, const flow_record *recs, size_t n)
{
	return put_records<flow_record, flow_put_record>(recs, n, FLOW_TEMPLATE_ID,
	    FLOW_DATA_RECORD_SIZE);
}

static int flow_put6(export_file *, const flow6_record *recs, size_t n)
{
	return put_records<flow6_record, flow_put_record6>(recs, n, FLOW_TEMPLATE6_ID,
	    FLOW_DATA6_RECORD_SIZE);
}

static int flow_end(export_file *)
{
	if (failed)
		return -1;
	return flush_message();
}

// Over TCP: closes our side and waits until the collector's end has
// acknowledged every byte. Over UDP: gives a refusal of the last
// datagrams a moment to come back.
static int flow_finish()
{
	flow_context_close();
	if (times_cut != 0)
		warnx("%llu records had a time before 1970 or after 2106; it went as 0 (not known)",
		    (unsigned long long)times_cut);
	if (sock < 0)
		return failed ? -1 : 0;
	int rc = failed ? -1 : 0;
	if (xopt.tcp) {
		if (!failed)
			shutdown(sock, SHUT_WR);
		double deadline = now_seconds() + xopt.timeout;
		useconds_t nap = 1000;
		for (;;) {
			uint8_t state = 0;
			uint64_t acked = bytes_acked(&state);
			settle_acks();
			if (acked >= stream_written)
				break;
			if (failed || state == TCP_STATE_CLOSE || now_seconds() > deadline || export_stop) {
				if (!failed)
					warnx("%s: the collector acknowledged %llu of %llu bytes; "
					      "the rest goes again next time",
					    peer, (unsigned long long)acked, (unsigned long long)stream_written);
				rc = -1;
				break;
			}
			usleep(nap);
			if (nap < 50000)
				nap *= 2;
		}
	} else if (!failed) {
		struct pollfd pfd = {sock, 0, 0};
		poll(&pfd, 1, 50);
		int e = 0;
		socklen_t len = sizeof e;
		if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e != 0) {
			errno = e;
			warn("send to %s", peer);
			rc = -1;
		}
	}
	// Unacknowledged bytes are not to arrive after we counted them lost.
	if (rc < 0 && xopt.tcp) {
		struct linger lg = {1, 0};
		setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
	}
	close(sock);
	sock = -1;
	return rc;
}

const export_format ipfix_format = {
    "ipfix", "", ipfix_begin, flow_put, flow_end, flow_finish, flow_put6};
const export_format netflow9_format = {
    "netflow9", "", netflow9_begin, flow_put, flow_end, flow_finish, flow_put6};
