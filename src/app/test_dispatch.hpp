#pragma once
// Tests: every command registered on a dispatcher of its own run time; call() runs one command
// as the bridge would and waits for its outcome.
#include <future>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "core/json.hpp"

namespace mvk::app {

struct TestDispatch {
  Runtime runtime{2, 2};
  CommandDispatcher dispatcher;
  explicit TestDispatch(AppState& state) : dispatcher(state, runtime.io()) { register_all_commands(dispatcher); }

  Outcome call(std::string_view name, const std::string& args) {
    std::promise<Outcome> done;
    auto outcome = done.get_future();
    EXPECT_TRUE(dispatcher.dispatch(name, *core::json::parse(args), nullptr,
                                    [&](Outcome o) { done.set_value(std::move(o)); }));
    return outcome.get();
  }
};

}  // namespace mvk::app
