/* The layout of the maps that the XDP program (channel_fast_path.bpf.c) reads
 * and user space (channel_fast_path.cpp) writes. Plain C, included by both:
 * addresses and ports are in network byte order, every padding byte is an
 * explicit field that the writer zeroes (hash keys compare all bytes). */
#ifndef TURN_XDP_CHANNEL_MAPS_H
#define TURN_XDP_CHANNEL_MAPS_H

#include <linux/types.h>

/* A ChannelData datagram from a client: its five-tuple (UDP) and the channel
 * number in its first two bytes. */
struct turn_xdp_client_key {
  __u32 client_ip;
  __u32 listen_ip;
  __u16 client_port;
  __u16 listen_port;
  __u16 channel; /* host byte order */
  __u16 zero;
};

/* Where its payload goes: relay address -> peer address. */
struct turn_xdp_client_value {
  __u32 relay_ip;
  __u32 peer_ip;
  __u16 relay_port;
  __u16 peer_port;
  __u32 slot; /* index into the counters */
};

/* A datagram from a peer to a relay address. */
struct turn_xdp_peer_key {
  __u32 peer_ip;
  __u32 relay_ip;
  __u16 peer_port;
  __u16 relay_port;
};

/* How it reaches the client: listening address -> client, as ChannelData. */
struct turn_xdp_peer_value {
  __u32 listen_ip;
  __u32 client_ip;
  __u16 listen_port;
  __u16 client_port;
  __u16 channel; /* host byte order */
  __u16 zero;
  __u32 slot;
};

/* One channel's traffic on one CPU; bytes are application data (the
 * ChannelData payload), as the user-space relay counts them. */
struct turn_xdp_counters {
  __u64 to_peer_packets;
  __u64 to_peer_bytes;
  __u64 to_client_packets;
  __u64 to_client_bytes;
};

#endif
