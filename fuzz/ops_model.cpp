// The operation fuzzer's expected state.
#include "ops_model.h"

#include <algorithm>

std::vector<Maybe> Model::could_be(const std::string &key) const {
    auto it = now_.find(key);
    // No entry means known absent, so the list is never empty and callers may take element 0.
    return it == now_.end() ? std::vector<Maybe>{std::nullopt} : it->second;
}

bool Model::may_be_present(const std::string &key) const {
    return now_.count(key) != 0; // a key kept in now_ has a value among its options
}

bool Model::may_be_absent(const std::string &key) const {
    std::vector<Maybe> options = could_be(key);
    return std::find(options.begin(), options.end(), std::nullopt) != options.end();
}

void Model::set(const std::string &key, const Maybe &v) {
    if (v) {
        history_.insert(key);
        now_[key] = {v};
    } else {
        now_.erase(key);
    }
}

void Model::perhaps(const std::string &key, const Maybe &v) {
    std::vector<Maybe> options = could_be(key);
    if (std::find(options.begin(), options.end(), v) == options.end())
        options.push_back(v);
    // Even a failed store counts as stored, since its pair may have reached the files and a later
    // scan may return it.
    if (v)
        history_.insert(key);
    // Only a failed delete of an absent key ends here; dropping the entry keeps a value in every
    // entry of now_. A failed delete of a key holding x leaves {x, absent}.
    if (options.size() == 1 && !options[0])
        now_.erase(key);
    else
        now_[key] = options;
}

bool Model::observe(const std::string &key, const Maybe &v) {
    std::vector<Maybe> options = could_be(key);
    // A mismatch leaves the model unchanged, so the caller can still report what was expected.
    if (std::find(options.begin(), options.end(), v) == options.end())
        return false;
    set(key, v);
    return true;
}

bool Model::observe_present(const std::string &key) {
    auto it = now_.find(key);
    if (it == now_.end())
        return false;
    std::vector<Maybe> &options = it->second;
    // Narrows the entry in place: {absent, x} becomes {x}, while {x, y} stays open.
    options.erase(std::remove(options.begin(), options.end(), std::nullopt), options.end());
    return !options.empty();
}

// Returns a copy, so a caller can loop over it while observe erases entries.
std::vector<std::string> Model::keys() const {
    std::vector<std::string> out;
    for (const auto &[key, options] : now_)
        out.push_back(key);
    return out;
}
