// Session authentication through the cache: what a request with an API key's bearer token
// costs the server (one bcrypt comparison at cost 4), single-threaded and from several threads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "kivoCloud/auth/authentication/authenticators/sessions/sessions.h"
#include "platform/http/request.h"

namespace {

using namespace kivoCloud::auth::authentication::authenticators::sessions;

// Builds the shared state in order: a temporary directory, a file-backed session authenticator
// with a one-hour lifetime, one session created for "bench-key" in group "dev", and a GET request
// whose bearer token encodes that key, token and session id.
struct Fixture {
  Fixture() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kivo-bench.XXXXXX";
    dir = ::mkdtemp(pattern.data()) ? pattern : "";
    sessions = std::make_shared<Authenticator>(*backends::NewFileBackend(dir + "/s"),
                                               std::chrono::hours(1));
    auto created = sessions->Create(kivoCloud::auth::User("bench-key", {"dev"}));
    request = http::NewRequest("GET", "/registry/vm");
    request.Header.Set("Authorization", "Bearer " + EncodeAuthPayload({"bench-key", created->Token,
                                                                        created->SessionId}));
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::shared_ptr<Authenticator> sessions;
  http::Request request;
};

// Function-local static, so every run and thread reuses one fixture and session creation stays
// outside the timing; it is destroyed at exit, which removes the directory.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_AuthenticateCachedSession(benchmark::State& state) {
  Fixture& f = Shared();
  // Each thread works on its own copy of the request.
  http::Request request = f.request;
  for (auto _ : state) {
    auto result = f.sessions->Authenticate(request);
    if (!result.Ok) state.SkipWithError("session refused");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time makes the two-thread run report elapsed wall time rather than summed CPU time.
BENCHMARK(BM_AuthenticateCachedSession)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
