// SPDX-License-Identifier: Apache-2.0
#include "model/exhaustive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "model/differential.h"
#include "power/power_state_manager.h"
#include "vek/interfaces.h"

namespace vek_test {
namespace {

using vek::PowerStateManager;

constexpr int kMostRegistrations = 3;
// (1, 0) comes first in the walks of the system operations.
const std::vector<DeviceName> kDevices = {{-1, 0}, {1, 0}};
constexpr std::int32_t kStates[] = {-1, 0, 2};

enum Provider {
  kObeys,
  kMisreports,
  kThrowsWhenTold,
  kThrowsWhenAsked,
  kProviderCount
};

// A call of the alphabet. The client it names is resolved when it runs: an
// index below the number of registrations made so far names the id that
// registration was handed, the next index the system's id, the one after it
// the id the next registration would receive.
struct Choice {
  Call call;
  int client = -1;  // -1: the call names no client
};

bool Registers(Operation operation) {
  return operation == Operation::kRegisterWithState ||
         operation == Operation::kRegister;
}

// Every distinct call possible after `registered` registrations.
std::vector<Choice> Alphabet(int registered) {
  std::vector<Choice> alphabet;
  const auto add = [&alphabet](Operation operation, int device,
                               std::int32_t state, int provider, int client) {
    Choice choice;
    choice.call.operation = operation;
    choice.call.device = device;
    choice.call.state = state;
    choice.call.provider = provider;
    choice.client = client;
    alphabet.push_back(choice);
  };
  const int devices = static_cast<int>(kDevices.size());
  const int clients = registered + 2;
  if (registered < kMostRegistrations) {
    for (int device = 0; device < devices; ++device) {
      for (const std::int32_t state : kStates) {
        add(Operation::kRegisterWithState, device, state, 0, -1);
      }
      add(Operation::kRegister, device, 0, 0, -1);
    }
  }
  add(Operation::kRegisterWithoutLocation, 0, 0, 0, -1);
  for (int client = 0; client < clients; ++client) {
    for (const std::int32_t state : kStates) {
      add(Operation::kSetRequest, 0, state, 0, client);
    }
    add(Operation::kClearRequest, 0, 0, 0, client);
    add(Operation::kGetDeviceState, 0, 0, 0, client);
  }
  for (int device = 0; device < devices; ++device) {
    for (int provider = 0; provider < kProviderCount; ++provider) {
      add(Operation::kAttachProvider, device, 0, provider, -1);
    }
    add(Operation::kAttachWithoutCallback, device, 0, 0, -1);
    add(Operation::kDetachProvider, device, 0, 0, -1);
  }
  for (const std::int32_t state : kStates) {
    add(Operation::kSetSystemState, 0, state, 0, -1);
  }
  add(Operation::kGetOverallState, 0, 0, 0, -1);
  return alphabet;
}

const std::vector<Choice>& AlphabetAfter(int registered) {
  static const std::vector<Choice> kAlphabets[] = {Alphabet(0), Alphabet(1),
                                                   Alphabet(2), Alphabet(3)};
  return kAlphabets[registered];
}

void Behave(Differential& differential) {
  ProviderBehaviour obeys;
  obeys.reportsTold = true;
  differential.SetBehaviour(kObeys, obeys);
  ProviderBehaviour misreports;
  misreports.reportedState = 2;
  misreports.reportedStatus = 5;
  differential.SetBehaviour(kMisreports, misreports);
  ProviderBehaviour throwsWhenTold = obeys;
  throwsWhenTold.throwOnChange = true;
  differential.SetBehaviour(kThrowsWhenTold, throwsWhenTold);
  ProviderBehaviour throwsWhenAsked = obeys;
  throwsWhenAsked.throwOnQuery = true;
  differential.SetBehaviour(kThrowsWhenAsked, throwsWhenAsked);
}

class Enumerator {
 public:
  Enumerator(int sequenceLength, int thisShard, int shardCount)
      : length(sequenceLength),
        shard(thisShard),
        shards(shardCount),
        // The shards split the sequences by their first two calls.
        splitAt(std::min(1, sequenceLength - 1)),
        sequence(static_cast<std::size_t>(std::max(sequenceLength, 0))),
        made(sequence.size()) {}

  ExhaustiveResult Check() {
    if (length > 0) {
      Walk(0, 0);
    }
    return result;
  }

 private:
  void Walk(int position, int registered) {
    const std::vector<Choice>& alphabet = AlphabetAfter(registered);
    for (const Choice& choice : alphabet) {
      if (!result.mismatch.empty()) {
        return;
      }
      if (position == splitAt && prefixes++ % shards != shard) {
        continue;
      }
      sequence[position] = &choice;
      if (position + 1 == length) {
        RunSequence();
      } else {
        Walk(position + 1,
             registered + (Registers(choice.call.operation) ? 1 : 0));
      }
    }
  }

  // On a fresh manager whose numbering starts again at the first client id,
  // so that every run of a sequence makes the same calls.
  void RunSequence() {
    PowerStateManager::SetNextClientIdForTesting(FIRST_CLIENT_ID);
    Differential differential(kDevices, kProviderCount);
    Behave(differential);
    for (int position = 0; position < length; ++position) {
      Call call = sequence[position]->call;
      const int client = sequence[position]->client;
      if (client >= 0) {
        const std::vector<std::int32_t>& ids = differential.HandedOut();
        const int registered = static_cast<int>(ids.size());
        call.id = client < registered    ? ids[client]
                  : client == registered ? SYSTEM_CLIENT_ID
                                         : differential.NextId();
      }
      made[position] = call;
      ++result.calls;
      const std::string mismatch = differential.Step(call);
      if (!mismatch.empty()) {
        std::ostringstream out;
        out << "the manager and the model differ after\n";
        for (int done = 0; done <= position; ++done) {
          out << "  " << (done + 1) << ". " << Describe(made[done]) << "\n";
        }
        result.mismatch = out.str() + mismatch;
        return;
      }
    }
    ++result.sequences;
  }

  const int length;
  const int shard;
  const int shards;
  const int splitAt;
  std::vector<const Choice*> sequence;
  // The calls of the running sequence, with their clients resolved.
  std::vector<Call> made;
  // The prefixes of splitAt + 1 calls seen so far, dealt to the shards in
  // turn.
  std::int64_t prefixes = 0;
  ExhaustiveResult result;
};

}  // namespace

ExhaustiveResult CheckExhaustively(int length, int shard, int shards) {
  return Enumerator(length, shard, shards).Check();
}

}  // namespace vek_test
