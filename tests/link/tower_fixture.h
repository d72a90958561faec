// A fixture that opens the link on a fresh virtual tower, for the message and
// exchange tests.
#ifndef RCXCOMM_TESTS_LINK_TOWER_FIXTURE_H
#define RCXCOMM_TESTS_LINK_TOWER_FIXTURE_H

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include <gtest/gtest.h>

#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"
#include "virtual_tower.h"

namespace linktest {

inline constexpr int COMPLEMENT = 1;
inline constexpr int PLAIN = 0;

class TowerTest : public LinkTest {
 protected:
  // Each open takes a fresh tower: a pseudo-terminal may refuse line settings
  // it already holds.
  void open(rcxsim::Link link) {
    close_port();
    tower_ = std::make_unique<rcxsim::VirtualTower>(link);
    fd_ = open_port(*tower_);
    ASSERT_GE(fd_, 0);
  }
  void close_port() {
    if (fd_ >= 0) rcx_close(fd_);
    fd_ = -1;
  }
  void TearDown() override { close_port(); }

  // The bytes the tower heard, once n of them have arrived.
  rcxsim::Bytes heard(std::size_t n) {
    EXPECT_TRUE(tower_->wait_received(n, std::chrono::seconds(5)))
        << "the tower heard " << tower_->received().size();
    return tower_->received();
  }
  // How many bytes are left unread in the port.
  int pending() {
    unsigned char rest[RCX_BUFSIZE];
    return nbread(fd_, rest, sizeof rest, 100);
  }

  std::unique_ptr<rcxsim::VirtualTower> tower_;
  int fd_ = -1;
};

inline rcxsim::Bytes bytes_of(std::initializer_list<int> list) {
  rcxsim::Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

}  // namespace linktest

#endif
