/*
 * Decides which accepted connections are served and punishes addresses that keep failing.
 * Admission, its Tickets and its TransferSlots share one State under one mutex. admit() refuses an
 * address that is under penalty or over its share; otherwise it numbers the connection and files
 * it among the silent ones, first closing the oldest silent one when the budget is full. A Ticket
 * then marks that its peer spoke, leaves the silent ones once its first frame is read, takes a
 * transfer place, and reports failures or success of its address into the per-address records.
 * Tickets and slots give back their places in their destructors.
 */
#include "agent_receiver/admission.hpp"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "agent_receiver/connection.hpp"

namespace zyr::agent_receiver {

namespace {

// A connection still counted as unauthenticated: its address (the key of the per-address count),
// its text for the log, its descriptor for shutdown(2), and whether bytes have come.
struct Silent {
  in_addr_t address;
  std::string peer;  // "a.b.c.d:port"
  int fd;
  bool spoke = false;
};

// What the receiver remembers of an address that failed.
struct Record {
  std::uint64_t failures = 0;
  std::chrono::seconds penalty{0};  // the last one; zero before the first
  SteadyTime last_failure{};
  SteadyTime refused_until{};
};

// Unread bytes mean the peer has spoken and its thread is about to read
// them: such a connection is no longer silent.
bool has_unread_bytes(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace

struct Admission::State {
  State(AdmissionOptions o, std::shared_ptr<const Clock> c) : options(o), clock(std::move(c)) {}

  const AdmissionOptions options;
  const std::shared_ptr<const Clock> clock;
  std::mutex mutex;
  // In the order of their accept: the first is the oldest.
  std::map<std::uint64_t, Silent> silent;
  // An address is erased when its count reaches zero, so a present key always means at least one
  // silent connection.
  std::unordered_map<in_addr_t, std::size_t> silent_per_address;
  std::unordered_map<in_addr_t, Record> records;
  std::uint64_t next_number = 0;
  std::size_t transfers = 0;

  // Does nothing for a number that is no longer silent, so a ticket may call it again after
  // first_frame_read or after being closed to make room.
  void leave_silent(std::uint64_t number) {
    const auto found = silent.find(number);
    if (found == silent.end()) return;
    const auto count = silent_per_address.find(found->second.address);
    if (--count->second == 0) silent_per_address.erase(count);
    silent.erase(found);
  }

  bool quiet_long_enough(const Record& record, SteadyTime now) const {
    // The test is strictly greater than max_penalty, counted from the later of the last failure
    // and the penalty's end. With the defaults, a failure at t that starts 10 s is forgettable
    // only after t+610 s.
    return now - std::max(record.last_failure, record.refused_until) > options.max_penalty;
  }

  // Makes room for one more record: the forgettable ones go, else the one
  // quiet longest.
  void make_room_for_record(SteadyTime now) {
    if (records.size() < options.max_remembered_addresses) return;
    std::erase_if(records, [&](const auto& entry) { return quiet_long_enough(entry.second, now); });
    // The empty check keeps min_element's end() from being erased when the cap is zero.
    if (records.size() < options.max_remembered_addresses || records.empty()) return;
    const auto quietest = std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return std::max(a.second.last_failure, a.second.refused_until) <
             std::max(b.second.last_failure, b.second.refused_until);
    });
    records.erase(quietest);
  }

  std::optional<Penalty> failed(in_addr_t address) {
    const SteadyTime now = clock->steady();
    auto found = records.find(address);
    // A record whose penalty is over and which stayed quiet long enough is dropped, so this
    // failure starts a fresh count.
    if (found != records.end() && now >= found->second.refused_until &&
        quiet_long_enough(found->second, now)) {
      records.erase(found);
      found = records.end();
    }
    if (found == records.end()) {
      make_room_for_record(now);
      found = records.emplace(address, Record{}).first;
    }
    Record& record = found->second;
    ++record.failures;
    record.last_failure = now;
    // Connections accepted before the penalty began end while it runs: they
    // count, but start none of their own.
    if (now < record.refused_until) return std::nullopt;
    // Before any penalty, failures accumulate up to failures_before_penalty. After one, each
    // failure past its end starts another at once.
    if (record.penalty.count() == 0 && record.failures < options.failures_before_penalty) return std::nullopt;
    // With the defaults, the fifth failure starts 10 s. Later ones, each after the last penalty
    // ended, start 20, 40, 80, 160, 320, then 600 (640 capped).
    record.penalty = record.penalty.count() == 0 ? options.first_penalty
                                                 : std::min(record.penalty * 2, options.max_penalty);
    record.refused_until = now + record.penalty;
    return Penalty{ipv4_host_text(address), record.failures, record.penalty};
  }

  bool penalised(in_addr_t address) const {
    const auto found = records.find(address);
    return found != records.end() && clock->steady() < found->second.refused_until;
  }

  // The oldest connection that has said nothing; when every one has spoken,
  // the oldest of all.
  std::map<std::uint64_t, Silent>::iterator room_to_make() {
    // silent is ordered by accept number, so the first match is the oldest one.
    for (auto it = silent.begin(); it != silent.end(); ++it) {
      if (!it->second.spoke && !has_unread_bytes(it->second.fd)) return it;
    }
    return silent.begin();
  }
};

Admission::Admission(AdmissionOptions options, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(options, std::move(clock))) {}

std::variant<Admission::Admitted, Admission::Refused> Admission::admit(const sockaddr_in& peer,
                                                                       int fd) const {
  const in_addr_t address = peer.sin_addr.s_addr;
  const std::lock_guard lock(state_->mutex);
  // A refusal during a penalty counts no failure, so retries neither lengthen nor restart it.
  if (state_->penalised(address)) return Refused{true, std::nullopt};
  const auto held = state_->silent_per_address.find(address);
  if (held != state_->silent_per_address.end() &&
      held->second >= state_->options.max_unauthenticated_per_address)
    return Refused{false, state_->failed(address)};

  Admitted admitted{Ticket(state_, state_->next_number++, address), std::nullopt, std::nullopt};
  if (!state_->silent.empty() && state_->silent.size() >= state_->options.max_unauthenticated) {
    const auto oldest = state_->room_to_make();
    // Under the lock, so the connection's descriptor is still open: its
    // ticket must take the lock to end.
    ::shutdown(oldest->second.fd, SHUT_RDWR);
    admitted.closed_to_make_room = oldest->second.peer;
    const in_addr_t closed_address = oldest->second.address;
    // That connection's ticket now finds itself gone: its first_frame_read returns false, and its
    // blocked read ends on the shutdown.
    state_->leave_silent(oldest->first);
    // The closed connection's address pays a failure, and that may be the new peer's own address.
    admitted.penalty = state_->failed(closed_address);
  }
  state_->silent.emplace(admitted.ticket.number_, Silent{address, ipv4_address_text(peer), fd});
  ++state_->silent_per_address[address];
  return admitted;
}

Admission::Ticket::Ticket(std::shared_ptr<State> state, std::uint64_t number, in_addr_t address)
    : state_(std::move(state)), number_(number), address_(address) {}

Admission::Ticket::~Ticket() {
  // A moved-from ticket holds no state and gives nothing back.
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  state_->leave_silent(number_);
}

void Admission::Ticket::spoke() {
  const std::lock_guard lock(state_->mutex);
  if (const auto found = state_->silent.find(number_); found != state_->silent.end())
    found->second.spoke = true;
}

bool Admission::Ticket::first_frame_read() {
  const std::lock_guard lock(state_->mutex);
  const bool still_there = state_->silent.contains(number_);
  // The removal happens either way; the result tells whether the connection was closed to make
  // room before this.
  state_->leave_silent(number_);
  return still_there;
}

std::optional<Admission::TransferSlot> Admission::Ticket::transfer_slot() {
  const std::lock_guard lock(state_->mutex);
  if (state_->transfers >= state_->options.max_transfers) return std::nullopt;
  ++state_->transfers;
  return TransferSlot(state_);
}

std::optional<Penalty> Admission::Ticket::failed() {
  const std::lock_guard lock(state_->mutex);
  return state_->failed(address_);
}

void Admission::Ticket::succeeded() {
  const std::lock_guard lock(state_->mutex);
  // Erasing the record forgets the failures and also ends any penalty that started while this
  // connection was open.
  state_->records.erase(address_);
}

Admission::TransferSlot::TransferSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}

Admission::TransferSlot::~TransferSlot() {
  // A moved-from slot holds no state, so each place given out is returned once.
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  --state_->transfers;
}

std::string ipv4_host_text(in_addr_t address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  // s_addr is already in network byte order, which is the form inet_ntop reads.
  const in_addr value{address};
  ::inet_ntop(AF_INET, &value, text.data(), text.size());
  return text.data();
}

}  // namespace zyr::agent_receiver
