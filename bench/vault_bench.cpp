// The vault's two costly operations beside the bare key-derivation calls they
// are built on, measured alternately in the same run: (a) initialise of an
// existing snapshot (Argon2id over 19456 KiB, then scrypt at work factor 19 to
// open the age body) against bare argon2id_hash_raw plus bare scrypt; (b) save
// (scrypt at 19 to seal the body, then the write) against bare scrypt. Goal
// for both: ratio within 1.1, i.e. the files, codecs and locking around the
// key derivations stay in the noise.

#include <argon2.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_support.hpp"
#include "tarnbeck/app/vault/vault_plugin.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

const std::string kPassword(64, 'a');
const std::string kClient = "tarnbeck-client";

using tarnbeck::bench::BenchDir;

void bare_argon2id() {
  uint8_t salt[32] = {1};
  uint8_t out[32];
  argon2id_hash_raw(2, 19456, 1, kPassword.data(), kPassword.size(), salt, sizeof salt, out, sizeof out);
  benchmark::DoNotOptimize(out);
}

void bare_scrypt() {
  uint8_t key[32] = {2};
  uint8_t salt[28 + 16] = {3};
  uint8_t out[32];
  if (crypto_pwhash_scryptsalsa208sha256_ll(key, sizeof key, salt, sizeof salt, uint64_t{1} << 19, 8, 1, out,
                                            sizeof out) != 0) {
    throw std::runtime_error("scrypt failed");
  }
  benchmark::DoNotOptimize(out);
}

using tarnbeck::bench::ms_of;

// A snapshot holding the application's two records, as after a sign-in.
struct OpenedVault {
  BenchDir dir{"vault-bench"};
  std::string snapshot = (dir.path() / "session.hold").string();
  tarnbeck::app::vault::VaultPlugin vault{dir.path() / "vault.salt"};
  OpenedVault() {
    vault.initialize(snapshot, kPassword);
    vault.create_client(snapshot, kClient);
    vault.save_store_record(snapshot, kClient, "cloud-session", std::string(400, 's'));
    vault.save_store_record(snapshot, kClient, "local-model-config", std::string(200, 'm'));
    vault.save(snapshot);
  }
};

void BM_InitialiseExisting(benchmark::State& state) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  OpenedVault opened;
  double vault_ms = 0, bare_ms = 0;
  for (auto _ : state) {
    vault_ms += ms_of([&] { opened.vault.initialize(opened.snapshot, kPassword); });
    bare_ms += ms_of([] {
      bare_argon2id();
      bare_scrypt();
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["vault_ms"] = vault_ms / n;
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["ratio"] = vault_ms / bare_ms;
  state.SetLabel("initialise vs argon2id + scrypt(19); goal: ratio within 1.1");
}
BENCHMARK(BM_InitialiseExisting)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  OpenedVault opened;
  opened.vault.load_client(opened.snapshot, kClient);
  double vault_ms = 0, bare_ms = 0;
  for (auto _ : state) {
    vault_ms += ms_of([&] { opened.vault.save(opened.snapshot); });
    bare_ms += ms_of([] { bare_scrypt(); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["vault_ms"] = vault_ms / n;
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["ratio"] = vault_ms / bare_ms;
  state.SetLabel("save vs scrypt(19); goal: ratio within 1.1");
}
BENCHMARK(BM_Save)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
