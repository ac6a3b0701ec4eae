// ipfix_exporter.cc -- records as IPFIX messages to a collector, over UDP
// or TCP.
//
// One data template describes every record. Over TCP it opens the
// session; over UDP, where a collector may start or lose state at any
// time, it goes out again every few messages and at least once a minute.
// A message holds the records of one file only, so that what the
// collector has taken maps to a position in that file. Over TCP a
// message counts as delivered once the collector's end has acknowledged
// all its bytes; over UDP once it was sent, since nothing acknowledges
// a datagram.
#include <err.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "export.h"

static constexpr int TEMPLATE_FIELDS = 13;
static constexpr size_t TEMPLATE_SET_SIZE =
    IPFIX_SET_HEADER_SIZE + 4 + (TEMPLATE_FIELDS - 1) * 4 + 8;
static constexpr time_t TEMPLATE_SECONDS = 60;
static constexpr uint8_t TCP_STATE_CLOSE = 7;  // tcpi_state of a connection that is gone
static constexpr size_t UDP_MAX_MESSAGE = 65535 - 20 - 8;  // one IPv4 datagram
static constexpr size_t TCP_MAX_MESSAGE = 65535;           // the header's length field

static inline unsigned char *put16(unsigned char *p, uint16_t v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
	return p + 2;
}

static inline unsigned char *put32(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
	return p + 4;
}

static inline unsigned char *put64(unsigned char *p, uint64_t v)
{
	p = put32(p, (uint32_t)(v >> 32));
	return put32(p, (uint32_t)v);
}

unsigned char *ipfix_put_template(unsigned char *p)
{
	static const uint16_t fields[TEMPLATE_FIELDS - 1][2] = {
	    {8, 4},     // sourceIPv4Address
	    {12, 4},    // destinationIPv4Address
	    {7, 2},     // sourceTransportPort
	    {11, 2},    // destinationTransportPort
	    {4, 1},     // protocolIdentifier
	    {32, 2},    // icmpTypeCodeIPv4
	    {2, 4},     // packetDeltaCount, in 4 of its 8 bytes
	    {1, 8},     // octetDeltaCount
	    {150, 4},   // flowStartSeconds
	    {151, 4},   // flowEndSeconds
	    {152, 8},   // flowStartMilliseconds: the same times, for
	    {153, 8},   // flowEndMilliseconds: collectors that read only these
	};
	p = put16(p, IPFIX_TEMPLATE_SET);
	p = put16(p, (uint16_t)TEMPLATE_SET_SIZE);
	p = put16(p, IPFIX_TEMPLATE_ID);
	p = put16(p, TEMPLATE_FIELDS);
	for (const auto &f : fields) {
		p = put16(p, f[0]);
		p = put16(p, f[1]);
	}
	// The uid of the socket's owner: signed32, enterprise-specific.
	p = put16(p, (uint16_t)(0x8000 | IPFIX_UID_ELEMENT));
	p = put16(p, 4);
	return put32(p, xopt.enterprise);
}

// The record's first-seen time is the flow's start; the record knows no
// later time, so the end is the same second. ICMP keeps its type and code
// in the port fields of the record; here they go where IPFIX has them.
unsigned char *ipfix_put_record(unsigned char *p, const flow_record *r)
{
	memcpy(p, &r->key.src, 4);
	memcpy(p + 4, &r->key.dst, 4);
	p += 8;
	uint16_t sport = ntohs(r->key.sport), dport = ntohs(r->key.dport), icmp = 0;
	if (r->key.proto == 1) {
		icmp = (uint16_t)((sport & 0xff) << 8 | (dport & 0xff));
		sport = dport = 0;
	}
	p = put16(p, sport);
	p = put16(p, dport);
	*p++ = r->key.proto;
	p = put16(p, icmp);
	p = put32(p, r->packets);
	p = put64(p, r->bytes);
	// dateTimeSeconds holds 0 to 2^32 - 1; a time outside goes as 0,
	// in both forms.
	uint32_t t = r->time >= 0 && r->time <= (int64_t)UINT32_MAX ? (uint32_t)r->time : 0;
	p = put32(p, t);
	p = put32(p, t);
	p = put64(p, (uint64_t)t * 1000);
	p = put64(p, (uint64_t)t * 1000);
	return put32(p, (uint32_t)r->key.uid);
}

// -- the session ---------------------------------------------------------------

static int sock = -1;
static bool failed;
static char peer[300];
static size_t max_message;
static unsigned char msg[TCP_MAX_MESSAGE];
static size_t msg_len;
static uint32_t msg_records;
static uint32_t sequence;          // data records sent before this message
static unsigned since_template;    // messages since the template went out
static time_t template_time;
static bool template_sent;
static export_file *msg_file;
static uint64_t msg_end;           // file offset after the message's records

// Over TCP: messages written but not yet acknowledged, oldest first.
struct in_flight {
	uint64_t stream_end;           // stream bytes up to the message's end
	export_file *file;
	uint64_t file_end;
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
	// A new transport session: its own sequence numbers and templates.
	failed = false;
	template_sent = false;
	sequence = 0;
	since_template = 0;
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
			if (max_message < IPFIX_HEADER_SIZE + TEMPLATE_SET_SIZE + IPFIX_SET_HEADER_SIZE +
			        IPFIX_DATA_RECORD_SIZE) {
				warnx("collector %s: a message of %zu bytes holds no record", peer, max_message);
				return -1;
			}
			clock_gettime(CLOCK_MONOTONIC, &pace_start);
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
		flight[flight_head].file->delivered = flight[flight_head].file_end;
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
	msg_len = IPFIX_HEADER_SIZE;
	time_t now = time(nullptr);
	bool refresh = !xopt.tcp &&
	    (since_template >= xopt.refresh || now - template_time >= TEMPLATE_SECONDS);
	if (!template_sent || refresh) {
		msg_len = (size_t)(ipfix_put_template(msg + msg_len) - msg);
		template_sent = true;
		template_time = now;
		since_template = 0;
	}
	// The data set's header; its length is set when the message goes.
	put16(msg + msg_len, IPFIX_TEMPLATE_ID);
	msg_len += IPFIX_SET_HEADER_SIZE;
	msg_records = 0;
}

static int flush_message()
{
	if (msg_records == 0)
		return 0;
	size_t set_start = msg_len - msg_records * IPFIX_DATA_RECORD_SIZE - IPFIX_SET_HEADER_SIZE;
	put16(msg + set_start + 2, (uint16_t)(msg_len - set_start));
	unsigned char *h = msg;
	h = put16(h, IPFIX_VERSION);
	h = put16(h, (uint16_t)msg_len);
	h = put32(h, (uint32_t)time(nullptr));
	h = put32(h, sequence);
	put32(h, xopt.domain);
	if (send_message() < 0) {
		failed = true;
		if (xopt.tcp)
			settle_acks();
		return -1;
	}
	sequence += msg_records;
	since_template++;
	if (xopt.tcp) {
		stream_written += msg_len;
		flight.push_back({stream_written, msg_file, msg_end});
		settle_acks();
	} else {
		msg_file->delivered = msg_end;
	}
	pace(msg_records);
	msg_records = 0;
	msg_len = 0;
	return 0;
}

static int ipfix_begin(export_file *f, FILE *)
{
	if (failed)
		return -1;
	msg_file = f;
	msg_end = f->start;
	msg_len = 0;
	msg_records = 0;
	return 0;
}

static int ipfix_put(export_file *f, const flow_record *recs, size_t n)
{
	if (failed)
		return -1;
	if (sock < 0 && open_session() < 0) {
		failed = true;
		return -1;
	}
	for (size_t i = 0; i < n; i++) {
		if (msg_len == 0)
			start_message();
		ipfix_put_record(msg + msg_len, &recs[i]);
		msg_len += IPFIX_DATA_RECORD_SIZE;
		msg_records++;
		msg_end += sizeof(flow_record);
		if (msg_len + IPFIX_DATA_RECORD_SIZE > max_message && flush_message() < 0)
			return -1;
		if (export_stop)
			break;
	}
	(void)f;
	return 0;
}

static int ipfix_end(export_file *)
{
	if (failed)
		return -1;
	return flush_message();
}

// Over TCP: closes our side and waits until the collector's end has
// acknowledged every byte. Over UDP: gives a refusal of the last
// datagrams a moment to come back.
static int ipfix_finish()
{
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

const export_format ipfix_format = {"ipfix", "", ipfix_begin, ipfix_put, ipfix_end, ipfix_finish};
