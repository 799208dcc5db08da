// workload.h --
//
//	The benchmark's data: N keys of 16 bytes and values of 100 bytes from a
//	seeded generator, orders to visit them in, and the timing helpers.
#ifndef MORVO_BENCH_WORKLOAD_H
#define MORVO_BENCH_WORKLOAD_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

constexpr size_t KEY_SIZE = 16;
constexpr size_t VALUE_SIZE = 100;

inline uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Keys are "k" and 15 hex digits; the last digit is even in present keys
// and odd in missing ones, so the two sets never meet, yet missing keys
// sort among the present ones: an ordered store's miss walks as far down
// its tree as a hit does, instead of always along the same last path.
// Values are 100-byte windows into
// a random pool, chosen by key and version: no work per operation.
class Workload {
  public:
    Workload(int64_t n, uint64_t seed) : n_(n), keys_(static_cast<size_t>(n) * KEY_SIZE),
                                         missing_(static_cast<size_t>(n) * KEY_SIZE), pool_(1 << 16) {
        for (int64_t i = 0; i < n; i++) {
            fill_key(&keys_[static_cast<size_t>(i) * KEY_SIZE], 0, splitmix64(seed ^ (2 * i)));
            fill_key(&missing_[static_cast<size_t>(i) * KEY_SIZE], 1, splitmix64(seed ^ (2 * i + 1)));
        }
        std::mt19937_64 gen(seed);
        for (char &c : pool_)
            c = static_cast<char>(' ' + gen() % 95);
        insert_order_ = permutation(gen);
        fetch_order_ = permutation(gen);
        replace_order_ = permutation(gen);
        replace_order_.resize(static_cast<size_t>(std::max<int64_t>(n / 10, 1)));
    }
    int64_t size() const { return n_; }
    const char *key(int64_t i) const { return &keys_[static_cast<size_t>(i) * KEY_SIZE]; }
    const char *missing(int64_t i) const { return &missing_[static_cast<size_t>(i) * KEY_SIZE]; }
    const char *value(int64_t i, int version) const {
        uint64_t at = splitmix64(static_cast<uint64_t>(i) * 4 + static_cast<uint64_t>(version));
        return &pool_[at % (pool_.size() - VALUE_SIZE)];
    }
    const std::vector<uint32_t> &insert_order() const { return insert_order_; }
    const std::vector<uint32_t> &fetch_order() const { return fetch_order_; }
    const std::vector<uint32_t> &replace_order() const { return replace_order_; }

  private:
    static void fill_key(char *out, unsigned parity, uint64_t bits) {
        static const char hex[] = "0123456789abcdef";
        out[0] = 'k';
        for (size_t j = 1; j + 1 < KEY_SIZE; j++, bits >>= 4)
            out[j] = hex[bits & 15];
        out[KEY_SIZE - 1] = hex[(bits & 7) * 2 + parity];
    }
    std::vector<uint32_t> permutation(std::mt19937_64 &gen) const {
        std::vector<uint32_t> p(static_cast<size_t>(n_));
        std::iota(p.begin(), p.end(), 0u);
        std::shuffle(p.begin(), p.end(), gen);
        return p;
    }
    int64_t n_;
    std::vector<char> keys_, missing_, pool_;
    std::vector<uint32_t> insert_order_, fetch_order_, replace_order_;
};

inline double now_us() {
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

#endif
