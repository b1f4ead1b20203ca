/*
 * Turns the measurements of benchmark runs into summaries and writes them as a text table, CSV,
 * JSON and an SVG chart. ratesOf() chooses how much work a run does and repeats it;
 * addThroughput() and addLatency() reduce the outcome to records in a Results, which the writers
 * then read. Section, medium, case, payload and metric together identify a record, and merge()
 * pools runs under that key. The section, case and metric texts are also what the comparison
 * column and the chart search for, so a changed label must be changed in those places too.
 */
#include "bench/stack/Harness.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <map>
#include <sstream>
#include <tuple>

namespace bench::stack {

namespace {

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Escapes quotes, backslashes and control characters; all other bytes pass unchanged, so UTF-8
// text survives. The cast to unsigned char matters where char is signed: bytes from 0x80 up would
// be negative and be taken for control characters.
std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Quotes a field only when it holds a comma, a quote or a line feed, and doubles inner quotes: a"b
// becomes "a""b".
std::string csvText(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// JSON has no notation for infinity or NaN, so these become null. Other values keep six
// significant digits: 1234567 is written as 1.23457e+06.
std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// The raw figure that a stack figure of a section is compared with, and the metric compared.
struct Comparison {
  const char* rawCase;
  const char* metric;
  // When false, the first raw record of the medium with this metric serves as the reference,
  // whatever its payload.
  bool samePayload;
};

// A section without an entry here gets no comparison column in the table.
std::optional<Comparison> comparisonFor(const std::string& section) {
  if (section == "throughput") return Comparison{"raw", "MB/s", true};
  if (section == "latency") return Comparison{"raw ping-pong", "p50 us", false};
  return std::nullopt;
}

// 10^e as "1", "10", "100", "1 k", "10 k", … for the axis of the chart.
std::string powerText(double e) {
  static const char* const suffixes[] = {"", " k", " M", " G"};
  // For e = 4, group is 1 and the remaining power is 10^1, giving "10 k". The group stops at 3, so
  // e = 12 gives "1000 G". Negative powers are written out as decimals: -2 gives "0.01".
  const int n = static_cast<int>(e);
  if (n < 0) return fixed(std::pow(10, e), -n);
  const int group = std::min(n / 3, 3);
  return std::to_string(static_cast<long long>(std::pow(10, n - 3 * group))) + suffixes[group];
}

// Matches by prefix, so both "raw" and "raw ping-pong" count as raw.
bool isRaw(const std::string& caseName) { return caseName.rfind("raw", 0) == 0; }

}  // namespace

Summary Summary::of(std::vector<double> values) {
  Summary s;
  // Stored before the sort, so runs keeps the order of measurement while the median, minimum and
  // maximum come from the sorted copy.
  s.runs = values;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An even count takes the mean of the two middle values: 1, 2, 3, 4 gives 2.5.
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

// Takes the nearest rank without interpolation, so the result is a value that was really measured.
// With 10 samples, 0.5 gives rank 5 (index 4) and 0.99 gives 9.9, rounded up to rank 10, the
// largest. Sorts the caller's vector in place; no samples give 0.
double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const double rank = std::ceil(fraction * static_cast<double>(samples.size()));
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

// Uses a larger unit only for exact multiples, so no size is rounded: 65536 is "64 KiB", but 1536
// stays "1536 B".
std::string sizeText(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " B";
}

// Thousands are shortened only from 10000 up: 9999 stays "9999", while 12345 becomes "12.3 k".
// Below 100 the number of decimals is chosen to show about three digits.
std::string siText(double value) {
  const double magnitude = std::fabs(value);
  const char* suffix = "";
  double scaled = value;
  if (magnitude >= 1e9) {
    scaled = value / 1e9;
    suffix = " G";
  } else if (magnitude >= 1e6) {
    scaled = value / 1e6;
    suffix = " M";
  } else if (magnitude >= 1e4) {
    scaled = value / 1e3;
    suffix = " k";
  }
  const double a = std::fabs(scaled);
  const int digits = a >= 100 ? 0 : a >= 10 ? 1 : 2;
  return fixed(scaled, digits) + suffix;
}

std::vector<double> ratesOf(const std::function<double(std::uint64_t)>& runOnce, std::uint64_t trialCount,
                            const Plan& plan, std::uint64_t maxCount) {
  std::uint64_t count = plan.fixedCount;
  if (count == 0) {
    trialCount = std::max<std::uint64_t>(1, std::min(trialCount, maxCount));
    const double trial = std::max(runOnce(trialCount), 1e-6);
    // Scales the trial up to the wanted duration: 1000 operations in 0.01 s with 2 s per run give
    // about 200000. The trial itself is not among the returned rates, and its lower limit of 1e-6
    // s prevents a division by zero.
    const double wanted = double(trialCount) / trial * plan.secondsPerRun;
    // std::clamp requires the lower bound not to exceed the upper one, hence the smaller of 8 and
    // maxCount.
    count = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(wanted), std::min<std::uint64_t>(8, maxCount),
                                      maxCount);
  }
  std::vector<double> rates;
  for (int i = 0; i < plan.runs; ++i) rates.push_back(double(count) / std::max(runOnce(count), 1e-9));
  return rates;
}

// Records the rate under rateMetric and, for a known payload, also as MB/s with 10^6 bytes to the
// MB: 2000 per second at 1024 bytes is 2.048 MB/s. The conversion is made run by run, so the
// minimum, maximum and run list exist in both units.
void addThroughput(Results& results, const std::string& medium, const std::string& caseName, std::size_t payload,
                   const std::vector<double>& rates, const std::string& rateMetric) {
  results.add({"throughput", medium, caseName, payload, rateMetric, Summary::of(rates)});
  // Payload 0 stands for a case without a byte rate.
  if (payload == 0) return;
  std::vector<double> mb;
  for (double r : rates) mb.push_back(r * double(payload) / 1e6);
  results.add({"throughput", medium, caseName, payload, "MB/s", Summary::of(mb)});
}

// Each percentile is taken within a run and then summarised across runs, so the reported range
// shows how much p99 varies from run to run; the samples of different runs are never pooled.
void addLatency(Results& results, const std::string& medium, const std::string& caseName,
                const std::vector<std::vector<double>>& runs) {
  static const std::pair<const char*, double> points[] = {{"p50 us", 0.5}, {"p99 us", 0.99}, {"p99.9 us", 0.999}};
  for (const auto& [metric, fraction] : points) {
    std::vector<double> values;
    // The loop variable is a copy on purpose, because percentile() sorts its argument and runs is
    // const.
    for (std::vector<double> samples : runs) values.push_back(percentile(samples, fraction));
    results.add({"latency", medium, caseName, 0, metric, Summary::of(values)});
  }
}

void Results::add(Record record) { records_.push_back(std::move(record)); }

// Adds the runs of equal records together and appends records not yet present. Notes are taken
// over once each; the verdicts of other are not taken over.
void Results::merge(const Results& other) {
  for (const Record& r : other.records_) {
    const Record* found = find(r.section, r.medium, r.caseName, r.payload, r.metric);
    if (found == nullptr) {
      records_.push_back(r);
      continue;
    }
    // find() returns a pointer to const into records_; its offset from the start gives the element
    // that may be changed.
    Record& mine = records_[static_cast<std::size_t>(found - records_.data())];
    std::vector<double> runs = mine.summary.runs;
    runs.insert(runs.end(), r.summary.runs.begin(), r.summary.runs.end());
    // The summary is recomputed from all runs because a median cannot be derived from two medians:
    // 1, 2, 9 and 3, 4 have medians 2 and 3.5, but together 3.
    mine.summary = Summary::of(std::move(runs));
  }
  for (const std::string& note : other.notes_) {
    if (std::find(notes_.begin(), notes_.end(), note) == notes_.end()) notes_.push_back(note);
  }
}

// Returns the first match or null. The pointer refers into records_, so adding a record may
// invalidate it.
const Record* Results::find(const std::string& section, const std::string& medium, const std::string& caseName,
                            std::size_t payload, const std::string& metric) const {
  for (const Record& r : records_) {
    if (r.section == section && r.medium == medium && r.caseName == caseName && r.payload == payload &&
        r.metric == metric)
      return &r;
  }
  return nullptr;
}

void Results::printTable(std::ostream& os) const {
  std::vector<std::string> sections;
  for (const Record& r : records_) {
    if (std::find(sections.begin(), sections.end(), r.section) == sections.end()) sections.push_back(r.section);
  }
  for (const std::string& section : sections) {
    // Rows in order of first appearance, metrics (columns) likewise.
    using Key = std::tuple<std::string, std::string, std::size_t>;
    // A row is one medium, case and payload; its metrics lie side by side in the columns. A
    // combination that was not measured shows "-".
    std::vector<Key> rows;
    std::vector<std::string> metrics;
    for (const Record& r : records_) {
      if (r.section != section) continue;
      Key key{r.medium, r.caseName, r.payload};
      if (std::find(rows.begin(), rows.end(), key) == rows.end()) rows.push_back(key);
      if (std::find(metrics.begin(), metrics.end(), r.metric) == metrics.end()) metrics.push_back(r.metric);
    }
    const auto comparison = comparisonFor(section);
    os << "\n== " << section << "  (median [min .. max] over runs)\n";
    // setw applies only to the next output, so it is repeated for every cell; std::left stays in
    // force.
    os << std::left << std::setw(7) << "medium" << std::setw(9) << "payload" << std::setw(22) << "case";
    for (const std::string& m : metrics) os << std::setw(28) << m;
    if (comparison) os << "vs raw (" << comparison->metric << ")";
    os << "\n";
    for (const Key& key : rows) {
      const auto& [medium, caseName, payload] = key;
      os << std::left << std::setw(7) << medium << std::setw(9) << (payload ? sizeText(payload) : "-")
         << std::setw(22) << caseName;
      for (const std::string& m : metrics) {
        const Record* r = find(section, medium, caseName, payload, m);
        std::string cell = "-";
        if (r) {
          cell = siText(r->summary.median) + " [" + siText(r->summary.min) + " .. " + siText(r->summary.max) + "]";
        }
        os << std::setw(28) << cell;
      }
      if (comparison && !isRaw(caseName)) {
        const Record* mine = find(section, medium, caseName, payload, comparison->metric);
        const Record* raw = nullptr;
        // find() does not fit here, since it demands an equal payload and some comparisons ignore
        // it.
        for (const Record& r : records_) {
          if (r.section == section && r.medium == medium && r.caseName == comparison->rawCase &&
              r.metric == comparison->metric && (!comparison->samePayload || r.payload == payload)) {
            raw = &r;
            break;
          }
        }
        // A stack median of 450 against a raw one of 600 prints "0.750 x". For throughput a higher
        // ratio is better, for latency a lower one. A raw median of 0 is left out, as it cannot be
        // a divisor.
        if (mine && raw && raw->summary.median > 0) {
          os << fixed(mine->summary.median / raw->summary.median, 3) << " x  (raw " << siText(raw->summary.median)
             << ")";
        }
      }
      os << "\n";
    }
  }
  if (!verdicts_.empty()) {
    os << "\n== targets\n";
    for (const Verdict& v : verdicts_) {
      os << (v.met ? "  met      " : "  NOT met  ") << std::left << std::setw(64) << v.target << v.measured << "\n";
    }
  }
  for (const std::string& note : notes_) os << "note: " << note << "\n";
}

void Results::writeCsv(std::ostream& os) const {
  os << "section,medium,case,payload_bytes,metric,median,min,max,runs\n";
  for (const Record& r : records_) {
    std::ostringstream runs;
    // All runs share one CSV field, separated by spaces, so the number of columns stays fixed
    // whatever the number of runs.
    for (std::size_t i = 0; i < r.summary.runs.size(); ++i) runs << (i ? " " : "") << jsonNumber(r.summary.runs[i]);
    os << csvText(r.section) << ',' << csvText(r.medium) << ',' << csvText(r.caseName) << ',' << r.payload << ','
       << csvText(r.metric) << ',' << jsonNumber(r.summary.median) << ',' << jsonNumber(r.summary.min) << ','
       << jsonNumber(r.summary.max) << ',' << runs.str() << '\n';
  }
}

void Results::writeJson(std::ostream& os, const std::string& machine) const {
  os << "{\n  \"machine\": " << jsonText(machine) << ",\n  \"records\": [\n";
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    os << "    {\"section\": " << jsonText(r.section) << ", \"medium\": " << jsonText(r.medium)
       << ", \"case\": " << jsonText(r.caseName) << ", \"payload_bytes\": " << r.payload
       << ", \"metric\": " << jsonText(r.metric) << ", \"median\": " << jsonNumber(r.summary.median)
       << ", \"min\": " << jsonNumber(r.summary.min) << ", \"max\": " << jsonNumber(r.summary.max) << ", \"runs\": [";
    for (std::size_t k = 0; k < r.summary.runs.size(); ++k) os << (k ? ", " : "") << jsonNumber(r.summary.runs[k]);
    // JSON allows no comma after the last element, so each list writes it only between elements.
    os << "]}" << (i + 1 < records_.size() ? "," : "") << "\n";
  }
  os << "  ],\n  \"targets\": [\n";
  for (std::size_t i = 0; i < verdicts_.size(); ++i) {
    const Verdict& v = verdicts_[i];
    os << "    {\"target\": " << jsonText(v.target) << ", \"measured\": " << jsonText(v.measured)
       << ", \"met\": " << (v.met ? "true" : "false") << "}" << (i + 1 < verdicts_.size() ? "," : "") << "\n";
  }
  os << "  ],\n  \"notes\": [";
  for (std::size_t i = 0; i < notes_.size(); ++i) os << (i ? ", " : "") << jsonText(notes_[i]);
  os << "]\n}\n";
}

void Results::writeSvg(std::ostream& os) const {
  // Series: every (medium, case) of the throughput section with an "MB/s" figure.
  std::map<std::string, std::vector<std::pair<std::size_t, const Record*>>> series;
  // The map sorts by name; this list keeps the order of first appearance, which decides the
  // colours and the legend.
  std::vector<std::string> order;
  for (const Record& r : records_) {
    if (r.section != "throughput" || r.metric != "MB/s" || r.payload == 0) continue;
    const std::string name = r.medium + " " + r.caseName;
    if (!series.count(name)) order.push_back(name);
    series[name].emplace_back(r.payload, &r);
  }
  const double width = 860, height = 520, left = 80, right = 250, top = 40, bottom = 60;
  const double plotW = width - left - right, plotH = height - top - bottom;
  double minX = 1e300, maxX = 0, minY = 1e300, maxY = 0;
  for (const auto& [name, points] : series) {
    for (const auto& [payload, r] : points) {
      minX = std::min(minX, double(payload));
      maxX = std::max(maxX, double(payload));
      // Zero has no logarithm, so it must not set the lower end of the axis.
      if (r->summary.min > 0) minY = std::min(minY, r->summary.min);
      maxY = std::max(maxY, r->summary.max);
    }
  }
  if (series.empty() || maxY <= 0) {
    os << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"40\"><text x=\"10\" y=\"25\">"
          "no throughput figures</text></svg>\n";
    return;
  }
  // The x axis spans at least one decade, so a single payload size does not lead to a division by
  // zero.
  const double x0 = std::log10(minX), x1 = std::max(std::log10(maxX), x0 + 1);
  // Rounds outwards to whole decades so that the grid lines enclose the data: 30 to 2500 gives
  // exponents 1 to 4, an axis from 10 to 10000.
  const double y0 = std::floor(std::log10(minY)), y1 = std::ceil(std::log10(maxY));
  auto px = [&](double x) { return left + (std::log10(x) - x0) / (x1 - x0) * plotW; };
  // SVG counts y downwards, so larger values are subtracted from the bottom edge of the plot.
  auto py = [&](double y) { return top + plotH - (std::log10(y) - y0) / std::max(y1 - y0, 1.0) * plotH; };
  static const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                                  "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};
  os << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
     << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  os << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  os << "<text x=\"" << left << "\" y=\"24\" font-size=\"15\">One-way throughput of payload bytes, full stack "
        "and raw socket (median, bars: min..max)</text>\n";
  // Steps through exponents, not values: one grid line per decade.
  for (double e = y0; e <= y1; e += 1) {
    const double y = py(std::pow(10, e));
    os << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << left + plotW << "\" y2=\"" << y
       << "\" stroke=\"#ddd\"/>\n<text x=\"" << left - 8 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">"
       << powerText(e) << "</text>\n";
  }
  // Sizes shared by several series get a single tick.
  std::vector<std::size_t> ticks;
  for (const auto& [name, points] : series)
    for (const auto& point : points)
      if (std::find(ticks.begin(), ticks.end(), point.first) == ticks.end()) ticks.push_back(point.first);
  for (std::size_t t : ticks) {
    const double x = px(double(t));
    os << "<line x1=\"" << x << "\" y1=\"" << top << "\" x2=\"" << x << "\" y2=\"" << top + plotH
       << "\" stroke=\"#eee\"/>\n<text x=\"" << x << "\" y=\"" << top + plotH + 18 << "\" text-anchor=\"middle\">"
       << sizeText(t) << "</text>\n";
  }
  os << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << plotW << "\" height=\"" << plotH
     << "\" fill=\"none\" stroke=\"#333\"/>\n";
  os << "<text x=\"" << left + plotW / 2 << "\" y=\"" << height - 14 << "\" text-anchor=\"middle\">payload size per "
        "envelope (log)</text>\n";
  os << "<text transform=\"translate(18," << top + plotH / 2 << ") rotate(-90)\" text-anchor=\"middle\">MB/s of "
        "payload (log)</text>\n";
  std::size_t index = 0;
  for (const std::string& name : order) {
    auto points = series[name];
    // Records may come in any order of size; the line must run from small to large payloads or it
    // would double back.
    std::sort(points.begin(), points.end());
    // The palette repeats after ten series, so the eleventh has the colour of the first.
    const char* colour = colours[index % (sizeof colours / sizeof *colours)];
    // The name is medium, space, case, so the leading space finds a case that begins with "raw".
    // Such series are dashed, in the plot and in the legend.
    const bool raw = name.find(" raw") != std::string::npos;
    os << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\""
       << (raw ? " stroke-dasharray=\"6 4\"" : "") << " points=\"";
    for (const auto& [payload, r] : points) os << px(double(payload)) << "," << py(r->summary.median) << " ";
    os << "\"/>\n";
    for (const auto& [payload, r] : points) {
      const double x = px(double(payload));
      os << "<circle cx=\"" << x << "\" cy=\"" << py(r->summary.median) << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
      // The range bar needs a positive minimum, because py() takes a logarithm.
      if (r->summary.min > 0)
        os << "<line x1=\"" << x << "\" y1=\"" << py(r->summary.min) << "\" x2=\"" << x << "\" y2=\""
           << py(r->summary.max) << "\" stroke=\"" << colour << "\"/>\n";
    }
    // Legend rows are 18 units apart, in the right margin beside the plot.
    const double ly = top + 14 + double(index) * 18;
    os << "<line x1=\"" << left + plotW + 14 << "\" y1=\"" << ly - 4 << "\" x2=\"" << left + plotW + 40 << "\" y2=\""
       << ly - 4 << "\" stroke=\"" << colour << "\" stroke-width=\"2\"" << (raw ? " stroke-dasharray=\"6 4\"" : "")
       << "/>\n<text x=\"" << left + plotW + 46 << "\" y=\"" << ly << "\">" << name << "</text>\n";
    ++index;
  }
  os << "</svg>\n";
}

}  // namespace bench::stack
