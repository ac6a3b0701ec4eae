// source_links.cc -- a thread that reads rtnetlink link events.
#include "source_links.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

// Both descriptors are -1 while no watcher exists; link_watch_start takes nl_fd >= 0 to mean one
// is running. The thread reads them without a lock, so they change only before it starts and after
// it is joined.
int nl_fd = -1;
int stop_fd = -1;
std::thread watcher;

// Every link message of one datagram.
void dispatch(const uint8_t *buf, size_t len, void (*fn)(const link_event &))
{
	for (auto *nh = reinterpret_cast<const nlmsghdr *>(buf); NLMSG_OK(nh, len);
	     nh = NLMSG_NEXT(nh, len)) {
		if (nh->nlmsg_type != RTM_NEWLINK && nh->nlmsg_type != RTM_DELLINK)
			continue;
		// Must come before the payload is read; it also keeps the subtraction for alen from
		// wrapping below zero.
		if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
			continue;
		auto *ifi = static_cast<const ifinfomsg *>(NLMSG_DATA(nh));
		link_event ev = {};
		ev.ifindex = ifi->ifi_index;
		ev.deleted = nh->nlmsg_type == RTM_DELLINK;
		unsigned int alen = static_cast<unsigned int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
		for (auto *a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
			if (a->rta_type != IFLA_IFNAME)
				continue;
			// The payload normally counts the name's own NUL: "eth0" gives n = 5. A longer name is
			// cut to leave room for the terminator.
			size_t n = RTA_PAYLOAD(a);
			if (n >= sizeof ev.ifname)
				n = sizeof ev.ifname - 1;
			memcpy(ev.ifname, RTA_DATA(a), n);
			ev.ifname[n] = '\0';
		}
		fn(ev);
	}
}

void watch_main(void (*fn)(const link_event &))
{
	pthread_setname_np(pthread_self(), "ngd:links");
	static uint8_t buf[64 * 1024];
	for (;;) {
		pollfd pfd[2] = {{nl_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
		if (poll(pfd, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		// Checked before the socket, so a stop wins over link events still queued.
		if (pfd[1].revents & POLLIN)
			return;
		// Tried whatever woke poll, since a pending socket error such as ENOBUFS is collected
		// here; MSG_DONTWAIT keeps an empty socket from blocking the thread.
		ssize_t n = recv(nl_fd, buf, sizeof buf, MSG_DONTWAIT);
		if (n < 0) {
			if (errno == ENOBUFS) {
				// The kernel dropped events: what they said is unknown.
				link_event ev = {};
				ev.lost = true;
				fn(ev);
			}
			continue;
		}
		dispatch(buf, static_cast<size_t>(n), fn);
	}
}

}  // namespace

int link_watch_start(void (*fn)(const link_event &ev))
{
	if (nl_fd >= 0)
		return EBUSY;
	nl_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (nl_fd < 0)
		return errno;
	sockaddr_nl sa = {};
	sa.nl_family = AF_NETLINK;
	sa.nl_groups = RTMGRP_LINK;
	int big = 1 << 20;
	setsockopt(nl_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
	int error = 0;
	if (bind(nl_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
		error = errno;
	else if ((stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0)
		error = errno;
	if (error == 0) {
		try {
			// Started last, when both descriptors are ready, so the failure path below closes them
			// with no thread using them.
			watcher = std::thread(watch_main, fn);
		} catch (...) {
			error = EAGAIN;
		}
	}
	if (error != 0) {
		close(nl_fd);
		nl_fd = -1;
		if (stop_fd >= 0)
			close(stop_fd);
		stop_fd = -1;
	}
	return error;
}

// Waits for a running callback to return, so call it neither from the callback nor while holding a
// lock the callback takes.
void link_watch_stop()
{
	if (nl_fd < 0)
		return;
	uint64_t one = 1;
	if (write(stop_fd, &one, sizeof one) < 0) {
		// An eventfd write of 1 fails only on overflow: it is set anyway.
	}
	if (watcher.joinable())
		watcher.join();
	close(nl_fd);
	close(stop_fd);
	nl_fd = stop_fd = -1;
}
