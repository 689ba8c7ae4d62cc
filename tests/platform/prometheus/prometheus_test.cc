/*
 * Checks the metrics package. Counters and histograms, plain and labelled, are registered in a
 * Registry, gathered into families and rendered in the text exposition format, which is compared
 * byte for byte. Other tests cover float formatting, the names and labels that Register refuses,
 * the process metrics of the default registry, counts under concurrent updates, and the misuses
 * that abort the process.
 */
#include "platform/prometheus/prometheus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace {

// Output is ordered by full metric name, not by registration order. Labels within a series are
// sorted by name with "le" last, and series are sorted by label values. A vector that never got a
// child writes nothing.
TEST(Prometheus, ExpositionMatchesGoClient) {
  prometheus::Registry reg;
  auto requests = prometheus::NewCounterVec(
      {.Name = "backend_s3_total_requests", .Help = "Total number of S3 requests."},
      {"operation", "status"});
  // Namespace and Name are joined with an underscore to form the exported name.
  auto bytes = prometheus::NewCounter({.Namespace = "kivo_registry",
                                       .Name = "backend_s3_total_bytes_read",
                                       .Help = "Bytes read.\nIn total, with \\."});
  auto duration = prometheus::NewHistogramVec(
      {.Namespace = "kivo_registry", .Name = "http_api_request_duration", .Help = "Duration."},
      {"url", "method"});
  auto unused = prometheus::NewCounterVec({.Name = "never_used", .Help = "x"}, {"a"});
  for (auto c :
       std::vector<std::shared_ptr<prometheus::Collector>>{duration, bytes, requests, unused}) {
    ASSERT_FALSE(reg.Register(c));
  }

  requests->WithLabelValues("PutObject", "success").Inc();
  requests->WithLabelValues("GetObject", "error").Add(2);
  // Counter values are printed as floats, so 1234567 appears as 1.234567e+06.
  requests->WithLabelValues("GetObject", "success").Add(1234567);
  bytes->Add(2.5);
  // With no Buckets given, the histogram uses eleven bounds from 0.005 to 10 plus +Inf. Each
  // bucket line counts every observation up to its bound, and the sum is 0.005 + 0.3 + 20 =
  // 20.305.
  auto& status = duration->WithLabelValues("/registry/status", "GET");
  status.Observe(0.005);  // on a bound: counted in that bucket
  status.Observe(0.3);
  status.Observe(20);  // above every bound: only in +Inf
  // A label value holding a quote, a backslash and a newline is written escaped, as the help text
  // is.
  duration->WithLabelValues("/a\"b\\c\n", "POST").Observe(1);

  EXPECT_EQ(prometheus::FormatText(reg.Gather()),
            R"(# HELP backend_s3_total_requests Total number of S3 requests.
# TYPE backend_s3_total_requests counter
backend_s3_total_requests{operation="GetObject",status="error"} 2
backend_s3_total_requests{operation="GetObject",status="success"} 1.234567e+06
backend_s3_total_requests{operation="PutObject",status="success"} 1
# HELP kivo_registry_backend_s3_total_bytes_read Bytes read.\nIn total, with \\.
# TYPE kivo_registry_backend_s3_total_bytes_read counter
kivo_registry_backend_s3_total_bytes_read 2.5
# HELP kivo_registry_http_api_request_duration Duration.
# TYPE kivo_registry_http_api_request_duration histogram
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="0.005"} 1
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="0.01"} 1
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="0.025"} 1
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="0.05"} 1
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="0.1"} 1
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="0.25"} 1
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="0.5"} 2
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="1"} 2
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="2.5"} 2
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="5"} 2
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="10"} 2
kivo_registry_http_api_request_duration_bucket{method="GET",url="/registry/status",le="+Inf"} 3
kivo_registry_http_api_request_duration_sum{method="GET",url="/registry/status"} 20.305
kivo_registry_http_api_request_duration_count{method="GET",url="/registry/status"} 3
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="0.005"} 0
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="0.01"} 0
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="0.025"} 0
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="0.05"} 0
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="0.1"} 0
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="0.25"} 0
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="0.5"} 0
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="1"} 1
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="2.5"} 1
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="5"} 1
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="10"} 1
kivo_registry_http_api_request_duration_bucket{method="POST",url="/a\"b\\c\n",le="+Inf"} 1
kivo_registry_http_api_request_duration_sum{method="POST",url="/a\"b\\c\n"} 1
kivo_registry_http_api_request_duration_count{method="POST",url="/a\"b\\c\n"} 1
)");
}

// Prints the shortest digits that read back to the same double. The exponent form starts at 1e+06
// and at 1e-05 and uses at least two exponent digits, while infinities and NaN have fixed
// spellings.
TEST(Prometheus, FloatsAreFormattedLikeGo) {
  struct Case {
    double in;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {10, "10"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567.5, "1.2345675e+06"},
      {1.8446744073709552e19, "1.8446744073709552e+19"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(prometheus::FormatFloat(c.in), c.want) << c.in;
}

TEST(Prometheus, RegisterRefusesTakenAndInvalidNames) {
  prometheus::Registry reg;
  ASSERT_FALSE(reg.Register(prometheus::NewCounter({.Name = "a_total", .Help = "h"})));
  // A second collector under a taken name fails with AlreadyRegisteredError, which carries the
  // name, even though its kind and labels differ.
  errors::Error dup = reg.Register(prometheus::NewCounterVec({.Name = "a_total"}, {"x"}));
  auto* typed = errors::As<prometheus::AlreadyRegisteredError>(dup);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Name, "a_total");
  EXPECT_EQ(dup.Message(), "duplicate metrics collector registration attempted");

  // A hyphen in the name, an empty name, a label starting with "__" and a histogram label named
  // "le" are each refused.
  EXPECT_TRUE(reg.Register(prometheus::NewCounter({.Name = "bad-name"})));
  EXPECT_TRUE(reg.Register(prometheus::NewCounter({.Name = ""})));
  EXPECT_TRUE(reg.Register(prometheus::NewCounterVec({.Name = "b"}, {"__reserved"})));
  EXPECT_TRUE(reg.Register(prometheus::NewHistogramVec({.Name = "h"}, {"le"})));
  // A refused collector does not take its name.
  EXPECT_FALSE(reg.Register(prometheus::NewHistogramVec({.Name = "h"}, {"method"})));
}

TEST(Prometheus, ProcessCollectorIsInTheDefaultRegistry) {
  // Only families with a single metric go into the map, which covers all the process metrics
  // checked below.
  auto families = prometheus::DefaultRegistry().Gather();
  std::map<std::string, double> values;
  for (const auto& f : families) {
    if (f.Metrics.size() == 1) values[f.Name] = f.Metrics[0].Value;
  }
  for (const char* name : {"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
                           "process_resident_memory_bytes", "process_start_time_seconds",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes"}) {
    ASSERT_TRUE(values.contains(name)) << name;
  }
  // The bounds are loose so the test holds on any host: more descriptors open than the three
  // standard streams, more than 1 MiB resident, and a start time within ten minutes of now.
  EXPECT_GT(values["process_open_fds"], 2);
  EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(values["process_start_time_seconds"], now, 600);
  EXPECT_TRUE(prometheus::FormatText(families).find(
                  "# TYPE process_cpu_seconds_total counter\nprocess_cpu_seconds_total ") !=
              std::string::npos);
}

TEST(Prometheus, ConcurrentUpdatesAreNotLost) {
  auto counter = prometheus::NewCounterVec({.Name = "c"}, {"k"});
  auto hist = prometheus::NewHistogramVec({.Name = "h", .Buckets = {1, 2}}, {"k"});
  {
    // The threads join when the vector leaves this block, so every update has finished before the
    // checks.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10000; ++i) {
          counter->WithLabelValues(i % 2 ? "odd" : "even").Inc();
          hist->WithLabelValues("x").Observe(t % 2 ? 1.5 : 0.5);
        }
      });
    }
  }
  // Each thread adds 5000 to "odd", and four threads give 20000.
  EXPECT_EQ(counter->WithLabelValues("odd").Value(), 20000);
  prometheus::Metric m = hist->WithLabelValues("x").Write();
  EXPECT_EQ(m.SampleCount, 40000u);
  ASSERT_EQ(m.Buckets.size(), 2u);
  // Threads 0 and 2 observe 0.5 and threads 1 and 3 observe 1.5. The first bucket therefore holds
  // 20000, the second counts cumulatively to 40000, and the sum is 20000 × 0.5 + 20000 × 1.5 =
  // 40000. Write lists only the configured bounds, not +Inf.
  EXPECT_EQ(m.Buckets[0].CumulativeCount, 20000u);
  EXPECT_EQ(m.Buckets[1].CumulativeCount, 40000u);
  EXPECT_EQ(m.SampleSum, 40000.0);
}

// A wrong label count, a negative counter add and bounds that are not strictly increasing each end
// the process with the message shown.
TEST(PrometheusDeathTest, MisuseEndsTheProcessLikeAGoPanic) {
  auto vec = prometheus::NewCounterVec({.Name = "c"}, {"a", "b"});
  EXPECT_DEATH(vec->WithLabelValues("only one"), "inconsistent label cardinality");
  EXPECT_DEATH(prometheus::NewCounter({.Name = "c"})->Add(-1), "counter cannot decrease");
  EXPECT_DEATH(prometheus::NewHistogramVec({.Name = "h", .Buckets = {1, 1}}, {}),
               "increasing order");
}

}  // namespace
