// Google Benchmark programs of the link's pure functions, framing and reply
// checking, for a detailed look at one of them; exchanges are measured by
// rcxcomm_measure, side by side with their references.
#include <cstdint>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_frame.h"

namespace {

// Data bytes whose running sums are not accidentally equal to a later byte,
// so that a crafted plain reply is taken by the reading it was made for.
std::vector<unsigned char> sample_data(int len) {
  std::vector<unsigned char> data(static_cast<std::size_t>(len));
  for (int i = 0; i < len; i++) data[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0x21 + 7 * i);
  return data;
}

void BM_Frame(benchmark::State &state) {
  const int len = static_cast<int>(state.range(0));
  const int use_comp = static_cast<int>(state.range(1));
  std::vector<unsigned char> data = sample_data(len);
  unsigned char frame[RCX_BUFSIZE];
  for (auto _ : state) {
    int n = rcx_frame(frame, data, framing_of(use_comp));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_Frame)->ArgNames({"len", "comp"})->ArgsProduct({{1, 16, 255}, {0, 1}});

void BM_CheckComplementReply(benchmark::State &state) {
  const int len = static_cast<int>(state.range(0));
  std::vector<unsigned char> data = sample_data(len);
  unsigned char reply[RCX_BUFSIZE];
  int n = rcx_frame(reply, data, Framing::complement);
  unsigned char out[RCX_BUFSIZE];
  if (rcx_check_reply(reply, n, out, len, Framing::complement) != len) {
    state.SkipWithError("the reply under test is not accepted");
    return;
  }
  for (auto _ : state) {
    int got = rcx_check_reply(reply, n, out, len, Framing::complement);
    benchmark::DoNotOptimize(got);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_CheckComplementReply)->ArgName("len")->Arg(1)->Arg(16)->Arg(255);

// 55 FF 00, d0, ~d0, d1 ... dk-1, checksum: the first two readings are tried
// and fail before the third one accepts it, so every byte is summed three times.
void BM_CheckPlainReplyThirdReading(benchmark::State &state) {
  const int len = static_cast<int>(state.range(0));
  std::vector<unsigned char> data = sample_data(len);
  std::vector<unsigned char> reply = {0x55, 0xff, 0x00};
  unsigned sum = 0;
  for (int i = 0; i < len; i++) {
    reply.push_back(data[static_cast<std::size_t>(i)]);
    if (i == 0) reply.push_back(static_cast<unsigned char>(~data[0]));
    sum += data[static_cast<std::size_t>(i)];
  }
  reply.push_back(static_cast<unsigned char>(sum));
  const int n = static_cast<int>(reply.size());
  unsigned char out[RCX_BUFSIZE];
  if (rcx_check_reply(reply.data(), n, out, len, Framing::plain) != len) {
    state.SkipWithError("the reply under test is not accepted");
    return;
  }
  for (auto _ : state) {
    int got = rcx_check_reply(reply.data(), n, out, len, Framing::plain);
    benchmark::DoNotOptimize(got);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_CheckPlainReplyThirdReading)->ArgName("len")->Arg(1)->Arg(16)->Arg(255);

}  // namespace
