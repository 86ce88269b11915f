#pragma once
// Admission: which accepted connections the receiver serves, so that no peer
// that never authenticates can keep the pushes of others out. Connections
// that have not yet sent their first frame have a budget of their own, apart
// from the running transfers' cap, and a share of it per address; when the
// budget is full, the oldest connection that has said nothing is closed to
// make room (one that has sent nothing, and has nothing unread), so a peer
// that sends its frame at once, or starts it, is served. An address
// whose authentications keep failing is refused for a penalty that doubles,
// up to a bound, and is announced once per penalty.
//
// Copies share one state behind one mutex; every member may be called from
// any thread. No I/O but shutdown(2) of a connection it closes to make room.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "util/clock.hpp"

namespace zyr::agent_receiver {

struct AdmissionOptions {
  // Pushes received at once. A connection whose first frame arrives while
  // this many run is closed without a reply, its token untouched. Each holds
  // a thread of the blocking pool and a file.
  std::size_t max_transfers = 64;
  // Connections that have not sent their first frame yet, from all addresses
  // together (at least 1). Each holds a thread of the blocking pool until its
  // frame is in or the authentication deadline has passed.
  std::size_t max_unauthenticated = 64;
  // Of those, from one address (at least 1): a further connection from it is closed at
  // once (and counts as a failure of that address).
  std::size_t max_unauthenticated_per_address = 8;
  // Failures of a fresh address before its first penalty. A failure is a
  // rejected token, a malformed first frame, no first frame in time, a
  // connection closed to make room or one above the address's share.
  std::size_t failures_before_penalty = 5;
  // The first penalty; each failure after a penalty has ended, before the
  // address is forgotten, starts one twice as long.
  std::chrono::seconds first_penalty{10};
  // The longest penalty; also how long an address must stay quiet (no
  // failure, no penalty running) to be forgotten. A success forgets it at once.
  std::chrono::seconds max_penalty{600};
  // Addresses whose failures are remembered; beyond it the one quiet longest
  // is forgotten first.
  std::size_t max_remembered_addresses = 4096;
};

// Announced once, when a penalty starts.
struct Penalty {
  std::string address;  // "a.b.c.d"
  std::uint64_t failures = 0;
  std::chrono::seconds duration{0};
  bool operator==(const Penalty&) const = default;
};

class Admission final {
  struct State;

 public:
  Admission(AdmissionOptions options, std::shared_ptr<const Clock> clock);

  // A pushing connection's place among the running transfers.
  class TransferSlot final {
   public:
    TransferSlot(TransferSlot&&) noexcept = default;
    TransferSlot& operator=(TransferSlot&&) = delete;
    ~TransferSlot();

   private:
    friend class Admission;
    explicit TransferSlot(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
  };

  // An admitted connection, from the accept to its end.
  class Ticket final {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // The peer has sent its first bytes: closed to make room only when
    // every unauthenticated connection has.
    void spoke();
    // The first frame is in (or its read ended): the connection leaves the
    // unauthenticated ones and can no longer be closed to make room. False
    // when it was closed to make room before: it must end now.
    bool first_frame_read();
    // A place among the running transfers, or absent when all are taken.
    std::optional<TransferSlot> transfer_slot();
    // Counts a failure of the connection's address; the penalty it starts.
    std::optional<Penalty> failed();
    // An authentication succeeded: the address is forgotten.
    void succeeded();

   private:
    friend class Admission;
    Ticket(std::shared_ptr<State> state, std::uint64_t number, in_addr_t address);
    std::shared_ptr<State> state_;
    std::uint64_t number_;
    in_addr_t address_;
  };

  struct Admitted {
    Ticket ticket;
    // The connection closed to make room ("a.b.c.d:port"), and the penalty
    // that this cost its address.
    std::optional<std::string> closed_to_make_room;
    std::optional<Penalty> penalty;
  };
  struct Refused {
    // The address is serving a penalty: nothing is logged.
    bool penalised = false;
    // Above the address's share: the penalty this failure starts.
    std::optional<Penalty> penalty;
  };

  // Decides on the connection on `fd` from `peer`, just accepted. Admitted,
  // it is counted as unauthenticated until its ticket says otherwise or ends;
  // `fd` must stay open while the ticket lives.
  std::variant<Admitted, Refused> admit(const sockaddr_in& peer, int fd) const;

 private:
  std::shared_ptr<State> state_;
};

// "a.b.c.d", without the port.
std::string ipv4_host_text(in_addr_t address);

}  // namespace zyr::agent_receiver
