#include "tarnbeck/base/broadcast.hpp"

#include <poll.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/task.hpp"

namespace tarnbeck::base {
namespace {

using namespace std::chrono_literals;

// Collapses a result to text so whole sequences can be compared at once.
std::string show(const RecvResult<int>& r) {
  if (r.has_value()) return std::to_string(r.value());
  if (auto n = r.lagged()) return "lagged " + std::to_string(*n);
  if (r.is_closed()) return "closed";
  if (r.is_cancelled()) return "cancelled";
  return "empty";
}

TEST(BroadcastTest, SlowReceiverIsToldWhatItMissedThenGoesOn) {
  auto [tx, rx] = broadcast_channel<int>(2);
  auto fast = tx.subscribe();
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    fast_seen.push_back(show(fast.recv()));
  }
  EXPECT_EQ(fast_seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));

  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(show(rx.try_recv()));
  EXPECT_EQ(seen, (std::vector<std::string>{"lagged 3", "3", "4", "empty"}));
}

TEST(BroadcastTest, SubscribersSeeOnlyLaterValuesAndCloseAfterDraining) {
  auto [tx, rx] = broadcast_channel<int>(4);
  tx.send(1);
  auto late = tx.subscribe();
  auto tx2 = tx;
  tx2.send(2);

  // Dropping a receiver with unread values must not hold them or count it.
  {
    auto dropped = tx.subscribe();
    EXPECT_EQ(tx.send(3), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 2u);

  { auto gone = std::move(tx); }
  EXPECT_EQ(show(rx.try_recv()), "1");  // one sender left: still open
  tx2 = BroadcastSender<int>();         // the last sender goes

  std::vector<std::string> a, b;
  for (int i = 0; i < 3; ++i) a.push_back(show(rx.recv()));
  for (int i = 0; i < 3; ++i) b.push_back(show(late.recv()));
  EXPECT_EQ(a, (std::vector<std::string>{"2", "3", "closed"}));
  EXPECT_EQ(b, (std::vector<std::string>{"2", "3", "closed"}));

  auto [lonely_tx, lonely_rx] = broadcast_channel<int>(1);
  { auto moved = std::move(lonely_rx); }
  EXPECT_EQ(lonely_tx.send(9), 0u);  // no receivers is not an error
}

TEST(BroadcastTest, BlockingReceiveWakesForValueCloseAndCancel) {
  auto [tx, rx] = broadcast_channel<std::string>(8);
  auto reader = spawn([rx = std::move(rx)]() mutable {
    std::vector<std::string> got;
    for (;;) {
      auto r = rx.recv();
      if (!r.has_value()) break;
      got.push_back(r.value());
    }
    return got;
  });
  tx.send("a");
  tx.send("b");
  tx = BroadcastSender<std::string>();
  EXPECT_EQ(reader.join(), (std::vector<std::string>{"a", "b"}));

  auto [tx3, rx3] = broadcast_channel<int>(1);
  CancellationToken token;
  auto waiter = spawn([&token, rx3 = std::move(rx3)]() mutable { return show(rx3.recv(token)); });
  token.cancel();
  EXPECT_EQ(waiter.join(), "cancelled");
  EXPECT_THROW(broadcast_channel<int>(0), Error);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(BroadcastTest, ReceiverDescriptorIsReadableExactlyWhileSomethingWaits) {
  auto [tx, rx] = broadcast_channel<int>(2);
  const int fd = rx.fd();
  EXPECT_EQ(rx.fd(), fd);
  std::vector<std::string> seen;
  auto note = [&](std::string what) { seen.push_back(what + (readable(fd) ? " +" : " -")); };
  auto read = [&] { note(show(rx.try_recv())); };

  note("new");
  tx.send(1);
  tx.send(2);
  note("sent 2");
  read();
  read();
  tx.send(3);
  tx.send(4);
  tx.send(5);
  note("sent 3");
  read();
  read();
  read();
  { auto gone = std::move(tx); }
  note("no senders");
  read();
  EXPECT_EQ(seen, (std::vector<std::string>{"new -", "sent 2 +", "1 +", "2 -", "sent 3 +", "lagged 1 +",
                                            "4 +", "5 -", "no senders +", "closed +"}));
}

TEST(BroadcastTest, EachReceiverDescriptorFollowsItsOwnReceiver) {
  auto [tx, rx] = broadcast_channel<int>(4);
  auto other = tx.subscribe();
  tx.send(1);
  // Asked for while a value already waits: readable at once.
  const int fd = rx.fd();
  const int other_fd = other.fd();
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(show(other.try_recv()), "1");
  EXPECT_FALSE(readable(other_fd));
  EXPECT_TRUE(readable(fd));

  // The descriptor moves with its receiver.
  auto moved = std::move(rx);
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_EQ(show(moved.try_recv()), "1");
  EXPECT_FALSE(readable(fd));

  // A receiver of no channel reads as closed, and so does its descriptor.
  BroadcastReceiver<int> empty;
  EXPECT_TRUE(readable(empty.fd()));

  // A poll blocked on the descriptor wakes for a value sent from another thread.
  auto poller = spawn([fd] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 60'000) == 1 && (p.revents & POLLIN) != 0;
  });
  tx.send(2);
  EXPECT_TRUE(poller.join());
}

}  // namespace
}  // namespace tarnbeck::base
