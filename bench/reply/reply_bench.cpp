// Envelope emission of a typical reply: a list of ten records with a message, through the
// system's JSON writer into an in-memory response.
#include <benchmark/benchmark.h>

#include "tiller/reply.h"

namespace {

class NullWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Header& Headers() override { return header; }
  void WriteHeader(int s) override { status = s; }
  void Write(std::string_view b) override { bytes += b.size(); }
  bool WroteHeader() const override { return status != 0; }
  int Status() const override { return status; }
  platform::http::Header header;
  int status = 0;
  std::size_t bytes = 0;
};

platform::Json TypicalData() {
  platform::Json list = platform::Json::array();
  for (int i = 0; i < 10; ++i) {
    platform::Json rec = platform::Json::object();
    rec["id"] = "B:" + std::to_string(100000 + i);
    rec["owner"] = 10086 + i;
    rec["title"] = "测试网络 <" + std::to_string(i) + ">";
    rec["lat"] = 31.2304 + i * 0.001;
    rec["lng"] = 121.4737;
    rec["props"] = platform::SortedObject({{"mode", "mesh"}, {"ssid", "vantor-" + std::to_string(i)}});
    rec["created"] = "2026-12-16T08:00:00+08:00";
    list.push_back(std::move(rec));
  }
  return list;
}

void BM_EmitTypicalReply(benchmark::State& state) {
  tiller::FixedReplyFields({{"service", "vantor"}, {"version", "V1.2.3.abcdef0"}});
  // The reply is built once: the payload is the action's, emission is what is measured.
  tiller::Reply reply(200);
  reply.WithData(TypicalData()).WithHelp("共%d个网络", 10);
  std::size_t bytes = 0;
  for (auto _ : state) {
    NullWriter w;
    reply.Emit(w);
    bytes += w.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EmitTypicalReply);

void BM_EmitSmallReply(benchmark::State& state) {
  tiller::FixedReplyFields({{"service", "vantor"}, {"version", "V1.2.3.abcdef0"}});
  for (auto _ : state) {
    NullWriter w;
    tiller::Reply(200).WithData(platform::Json("ok")).Emit(w);
    benchmark::DoNotOptimize(w.bytes);
  }
}
BENCHMARK(BM_EmitSmallReply);

}  // namespace

BENCHMARK_MAIN();
