// The site survey's pieces that read data from the air: the decoders of
// information elements, of nl80211's scan and survey replies and of the
// legacy driver's scan results, and the fixed-size table they fill. All are
// pure functions over bytes; every read is bounded by what was received.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct survey_record {
  std::string ssid;   // at most 32 bytes
  std::string bssid;  // "aa:bb:cc:dd:ee:ff"
  uint16_t channel = 0, frequency = 0;
  int16_t signal = 0, noise = 0;
  uint16_t beacon = 0, capability = 0, flags = 0;
  std::string caps;  // blank-separated words, at most 127 bytes
  uint32_t rate = 0;
  uint8_t dtim = 0;
  uint64_t active = 0, busy = 0;
  int16_t numsta = -1;
  std::string apname;  // at most 15 bytes
};

inline constexpr size_t kSurveyRecords = 256;
inline constexpr size_t kSurveyRecordSize = 248;
inline constexpr size_t kSurveyFileSize = kSurveyRecords * kSurveyRecordSize;  // 63488

// Adds word (it may hold a blank) to the capability text unless the text
// has it already; dropped when it would not fit in 127 bytes.
void append_survey_word(std::string &caps, std::string_view word);
// A WPA (is_rsn false) or RSN element body from its version field on.
void describe_rsn(std::string &caps, std::string_view default_word, std::string_view body,
                  bool is_rsn);
// Walks the elements of a beacon or probe response into the record.
void decode_elements(std::string_view ies, survey_record &r);

// Per-frequency survey data, from NL80211_CMD_GET_SURVEY replies.
struct channel_survey {
  int noise = -95;
  uint64_t active = 0, busy = 0;
};
using survey_map = std::map<uint32_t, channel_survey>;
void decode_survey_reply(std::string_view attrs, survey_map &m);
// One NL80211_CMD_GET_SCAN reply into a record; false (and why on stderr)
// when it carries no usable BSS.
bool decode_scan_reply(std::string_view attrs, const survey_map &m, survey_record &r);
// The legacy driver's scan results: at most kSurveyRecords records.
std::vector<survey_record> decode_legacy_results(std::string_view buf);

// The 63488-byte table in the host's byte order; records beyond 256 are
// not written, missing ones are zero with a station count of -1 (mac80211
// path) or 0 (legacy path).
std::string encode_survey(const std::vector<survey_record> &records, int16_t empty_numsta);
