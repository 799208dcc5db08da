// What the operation fuzzer expects a database to hold: for each key the
// values it may have, one when the outcome is known, more after a failed
// operation (which took effect wholly or not at all).
#ifndef MORVO_FUZZ_OPS_MODEL_H
#define MORVO_FUZZ_OPS_MODEL_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A value, or absent (nullopt).
using Maybe = std::optional<std::string>;

class Model {
  public:
    // The values KEY may have now; {absent} for a key never stored.
    std::vector<Maybe> could_be(const std::string &key) const;

    bool may_be_present(const std::string &key) const;
    bool may_be_absent(const std::string &key) const;

    // KEY now certainly holds V (absent when V is nullopt).
    void set(const std::string &key, const Maybe &v);

    // An operation that would have made KEY hold V failed: V or what KEY
    // could be before.
    void perhaps(const std::string &key, const Maybe &v);

    // KEY was seen holding V: true when V was one of its possible values,
    // which then becomes the only one.
    bool observe(const std::string &key, const Maybe &v);

    // KEY was seen present without its value (an insert refused).
    bool observe_present(const std::string &key);

    // Every key that may be present.
    std::vector<std::string> keys() const;

    // KEY has been stored at some time.
    bool ever_stored(const std::string &key) const { return history_.count(key) != 0; }

  private:
    std::map<std::string, std::vector<Maybe>> now_; // keys that may be present
    std::set<std::string> history_; // every key ever stored
};

#endif
