/* ChannelData relayed at XDP for bound channels over UDP/IPv4 (RFC 8656
 * section 12). Client -> listening port: the ChannelData header and padding
 * come off and the payload leaves relay address -> peer. Peer -> relay port:
 * a ChannelData header (and padding to 4) goes on and the datagram leaves
 * listening address -> client. Everything the program does not recognise as
 * one of those two, or cannot send, passes to the stack untouched, where the
 * user-space relay handles it. The maps are written only by user space. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/udp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "channel_maps.h"

#ifndef AF_INET
#define AF_INET 2
#endif

#define CHANNEL_HEADER 4
#define IP_DF 0x4000
#define IP_MF_AND_OFFSET 0x3fff
/* ChannelData lengths this program touches; larger frames (jumbo MTUs) take
 * the stack. Keeps packet offsets bounded for the verifier. */
#define MAX_CHANNEL_PAYLOAD 0x3fff
#define RELAY_TTL 64

/* Sizes are set by user space before loading. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __type(key, struct turn_xdp_client_key);
  __type(value, struct turn_xdp_client_value);
} client_channels SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __type(key, struct turn_xdp_peer_key);
  __type(value, struct turn_xdp_peer_value);
} peer_channels SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct turn_xdp_counters);
} channel_counters SEC(".maps");

/* The interfaces the program is attached to, by ifindex: the targets of
 * XDP_REDIRECT when the route leaves by another one. */
struct {
  __uint(type, BPF_MAP_TYPE_DEVMAP_HASH);
  __uint(max_entries, 64);
  __type(key, __u32);
  __type(value, __u32);
} tx_ports SEC(".maps");

struct headers {
  struct ethhdr eth;
  struct iphdr ip;
  struct udphdr udp;
} __attribute__((packed));

#define HEADERS_SIZE ((int)sizeof(struct headers))

static __always_inline __u16 ip_checksum(struct iphdr ip) {
  const __u16 *words = (const __u16 *)&ip;
  __u32 sum = 0;
#pragma unroll
  for (int i = 0; i < (int)sizeof(ip) / 2; i++) sum += words[i];
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (__u16)~sum;
}

/* Route the rewritten datagram: fills the MACs and the egress ifindex, or
 * returns -1 when the stack must handle it (no route, no neighbour yet, a
 * local destination, over the egress MTU). The kernel's FIB helper answers
 * only on an interface with IPv4 forwarding on, with or without
 * BPF_FIB_LOOKUP_OUTPUT; elsewhere every datagram takes the stack. */
static __always_inline int route(struct xdp_md *ctx, struct headers *h, __u32 *egress) {
  struct bpf_fib_lookup fib = {};
  fib.family = AF_INET;
  fib.tos = h->ip.tos;
  fib.l4_protocol = IPPROTO_UDP;
  fib.sport = h->udp.source;
  fib.dport = h->udp.dest;
  fib.tot_len = bpf_ntohs(h->ip.tot_len);
  fib.ipv4_src = h->ip.saddr;
  fib.ipv4_dst = h->ip.daddr;
  fib.ifindex = ctx->ingress_ifindex;

  long rc = bpf_fib_lookup(ctx, &fib, sizeof(fib), 0);
  if (rc != BPF_FIB_LKUP_RET_SUCCESS) return -1;
  if (fib.ifindex != ctx->ingress_ifindex) {
    __u32 key = fib.ifindex;
    if (!bpf_map_lookup_elem(&tx_ports, &key)) return -1;
  }
  __builtin_memcpy(h->eth.h_dest, fib.dmac, ETH_ALEN);
  __builtin_memcpy(h->eth.h_source, fib.smac, ETH_ALEN);
  *egress = fib.ifindex;
  return 0;
}

static __always_inline int transmit(struct xdp_md *ctx, __u32 egress) {
  if (egress == ctx->ingress_ifindex) return XDP_TX;
  return (int)bpf_redirect_map(&tx_ports, egress, 0);
}

static __always_inline void count(__u32 slot, int to_peer, __u32 bytes) {
  struct turn_xdp_counters *c = bpf_map_lookup_elem(&channel_counters, &slot);
  if (!c) return;
  if (to_peer) {
    c->to_peer_packets++;
    c->to_peer_bytes += bytes;
  } else {
    c->to_client_packets++;
    c->to_client_bytes += bytes;
  }
}

/* Fills the new IP and UDP headers of a datagram of `payload` bytes. */
static __always_inline void rewrite(struct headers *h, __u32 saddr, __u16 sport, __u32 daddr, __u16 dport,
                                    __u32 payload) {
  h->ip.saddr = saddr;
  h->ip.daddr = daddr;
  h->ip.ttl = RELAY_TTL;
  h->ip.tot_len = bpf_htons((__u16)(sizeof(struct iphdr) + sizeof(struct udphdr) + payload));
  h->ip.check = 0;
  h->ip.check = ip_checksum(h->ip);
  h->udp.source = sport;
  h->udp.dest = dport;
  h->udp.len = bpf_htons((__u16)(sizeof(struct udphdr) + payload));
  /* Zero: no checksum (RFC 768). Incremental updates are wrong for
   * datagrams whose checksum the sender left to offload. */
  h->udp.check = 0;
}

static __always_inline int write_headers(struct xdp_md *ctx, const struct headers *h) {
  void *data = (void *)(long)ctx->data;
  void *data_end = (void *)(long)ctx->data_end;
  if (data + HEADERS_SIZE > data_end) return -1;
  __builtin_memcpy(data, h, HEADERS_SIZE);
  return 0;
}

/* Client -> peer: drop the 4-byte header and whatever follows the payload. */
static __always_inline int to_peer(struct xdp_md *ctx, struct headers *h, const struct turn_xdp_client_value *v,
                                   __u32 payload, __u32 frame_len) {
  rewrite(h, v->relay_ip, v->relay_port, v->peer_ip, v->peer_port, payload);
  __u32 egress = 0;
  if (route(ctx, h, &egress) < 0) return XDP_PASS;
  if (bpf_xdp_adjust_head(ctx, CHANNEL_HEADER)) return XDP_PASS;
  int excess = (int)(frame_len - CHANNEL_HEADER) - (HEADERS_SIZE + (int)payload);
  if (excess > 0 && bpf_xdp_adjust_tail(ctx, -excess)) return XDP_DROP;
  if (write_headers(ctx, h) < 0) return XDP_DROP;
  count(v->slot, 1, payload);
  return transmit(ctx, egress);
}

/* Peer -> client: a ChannelData header in front, zero padding to 4 after. */
static __always_inline int to_client(struct xdp_md *ctx, struct headers *h, const struct turn_xdp_peer_value *v,
                                     __u32 payload, __u32 frame_len) {
  if (payload > MAX_CHANNEL_PAYLOAD) return XDP_PASS;
  __u32 pad = (4 - (payload & 3)) & 3;
  __u32 framed = CHANNEL_HEADER + payload + pad;
  rewrite(h, v->listen_ip, v->listen_port, v->client_ip, v->client_port, framed);
  __u32 egress = 0;
  if (route(ctx, h, &egress) < 0) return XDP_PASS;

  /* Trim anything behind the datagram (an Ethernet trailer), then grow the
   * tail by the padding and the head by the header; undo on failure so that
   * a passed frame is the one that came in. */
  int tail = (int)pad - (int)(frame_len - HEADERS_SIZE - payload);
  if (tail != 0 && bpf_xdp_adjust_tail(ctx, tail)) return XDP_PASS;
  if (bpf_xdp_adjust_head(ctx, -CHANNEL_HEADER)) {
    if (tail > 0) bpf_xdp_adjust_tail(ctx, -tail);
    return XDP_PASS;
  }
  if (write_headers(ctx, h) < 0) return XDP_DROP;

  void *data = (void *)(long)ctx->data;
  void *data_end = (void *)(long)ctx->data_end;
  __u8 *cd = data + HEADERS_SIZE;
  if ((void *)(cd + CHANNEL_HEADER) > data_end) return XDP_DROP;
  *(__u16 *)cd = bpf_htons(v->channel);
  *(__u16 *)(cd + 2) = bpf_htons((__u16)payload);
  __u8 *padding = cd + CHANNEL_HEADER + (payload & MAX_CHANNEL_PAYLOAD);
  for (__u32 i = 0; i < 3; i++) {
    if (i >= pad) break;
    if ((void *)(padding + i + 1) > data_end) return XDP_DROP;
    padding[i] = 0;
  }
  count(v->slot, 0, payload);
  return transmit(ctx, egress);
}

SEC("xdp")
int turn_channel_fast_path(struct xdp_md *ctx) {
  void *data = (void *)(long)ctx->data;
  void *data_end = (void *)(long)ctx->data_end;
  struct headers h;

  if (data + HEADERS_SIZE > data_end) return XDP_PASS;
  __builtin_memcpy(&h, data, HEADERS_SIZE);
  if (h.eth.h_proto != bpf_htons(ETH_P_IP)) return XDP_PASS;
  /* No IP options, no fragments, UDP only. */
  if (h.ip.version != 4 || h.ip.ihl != 5) return XDP_PASS;
  if (h.ip.frag_off & bpf_htons(IP_MF_AND_OFFSET)) return XDP_PASS;
  if (h.ip.protocol != IPPROTO_UDP) return XDP_PASS;

  __u32 frame_len = (__u32)(data_end - data);
  __u32 ip_len = bpf_ntohs(h.ip.tot_len);
  __u32 udp_len = bpf_ntohs(h.udp.len);
  if (ip_len + sizeof(struct ethhdr) > frame_len) return XDP_PASS;
  if (udp_len < sizeof(struct udphdr) || udp_len + sizeof(struct iphdr) != ip_len) return XDP_PASS;
  __u32 udp_payload = udp_len - sizeof(struct udphdr);

  /* Client -> listening port: a ChannelData frame whose channel is bound
   * for this five-tuple. Bytes past its length (padding) are dropped, as the
   * user-space decoder does. */
  if (udp_payload >= CHANNEL_HEADER) {
    __u8 *cd = data + HEADERS_SIZE;
    if ((void *)(cd + CHANNEL_HEADER) > data_end) return XDP_PASS;
    __u16 channel = bpf_ntohs(*(__u16 *)cd);
    __u16 length = bpf_ntohs(*(__u16 *)(cd + 2));
    if (channel >= 0x4000 && channel <= 0x7fff && length <= udp_payload - CHANNEL_HEADER) {
      struct turn_xdp_client_key key = {
          .client_ip = h.ip.saddr,
          .listen_ip = h.ip.daddr,
          .client_port = h.udp.source,
          .listen_port = h.udp.dest,
          .channel = channel,
      };
      struct turn_xdp_client_value *v = bpf_map_lookup_elem(&client_channels, &key);
      if (v) return to_peer(ctx, &h, v, length, frame_len);
    }
  }

  /* Peer -> relay port, a peer with a bound channel. */
  struct turn_xdp_peer_key key = {
      .peer_ip = h.ip.saddr,
      .relay_ip = h.ip.daddr,
      .peer_port = h.udp.source,
      .relay_port = h.udp.dest,
  };
  struct turn_xdp_peer_value *v = bpf_map_lookup_elem(&peer_channels, &key);
  if (v) return to_client(ctx, &h, v, udp_payload, frame_len);
  return XDP_PASS;
}

/* Passes everything: for the far end of a veth pair, whose peer can receive
 * XDP_TX and XDP_REDIRECT frames only while it has a program. */
SEC("xdp")
int turn_xdp_pass(struct xdp_md *ctx) { return XDP_PASS; }

/* The kernel lets only programs that declare a GPL-compatible license call
 * bpf_fib_lookup. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";
