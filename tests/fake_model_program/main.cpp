// The loopback fake of the model endpoint as a program of its own, for tests
// that drive a whole application from outside (the real window).
//
//   fake_model_program SCRIPT.json REQUESTS.jsonl
//
// SCRIPT.json is an array with one entry per chat request, answered in order:
//   {"tool_calls": [{"name": "write_file", "arguments": {...}}, ...]}
//   {"text": ["piece", "piece", ...], "pause_ms": 300}
// Both are streamed answers; a text answer writes its pieces one by one with
// the pause between them, so a client shows them as they come. A request past
// the end of the script gets a 500.
//
// The first line on stdout is the base URL to configure. Every request is
// appended to REQUESTS.jsonl as it arrives: {"method", "target", "headers":
// [[name, value], ...], "body"}, the body parsed when it is JSON. The program
// ends when its stdin closes, so it never outlives the test that started it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fake_model_endpoint.hpp"

namespace {

using nlohmann::json;
using tarnbeck::testing::FakeModelEndpoint;
using tarnbeck::testing::RecordedRequest;
using tarnbeck::testing::ScriptedAnswer;

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string sse_event(const json& chunk) { return "data: " + dump(chunk) + "\n\n"; }

ScriptedAnswer stream_of(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  return ScriptedAnswer::streamed(200, std::move(pieces),
                                  {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
                                  pause);
}

ScriptedAnswer tool_call_answer(const json& calls, std::size_t step) {
  if (!calls.is_array() || calls.empty()) throw std::runtime_error("tool_calls must be a non-empty array");
  std::string body;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const json& call = calls[i];
    const std::string id = "call_" + std::to_string(step) + "_" + std::to_string(i);
    // Arguments travel as a JSON text inside the JSON chunk, as real endpoints send them.
    body += sse_event(FakeModelEndpoint::tool_call_chunk(i, id, call.at("name").get<std::string>(),
                                                         dump(call.at("arguments"))));
  }
  body += sse_event(FakeModelEndpoint::finish_chunk("tool_calls"));
  body += "data: [DONE]\n\n";
  return stream_of({body}, std::chrono::milliseconds(0));
}

ScriptedAnswer text_answer(const json& entry) {
  const json& pieces = entry.at("text");
  if (!pieces.is_array() || pieces.empty()) throw std::runtime_error("text must be a non-empty array");
  std::vector<std::string> written;
  for (const json& piece : pieces) written.push_back(sse_event(FakeModelEndpoint::text_chunk(piece.get<std::string>())));
  written.back() += sse_event(FakeModelEndpoint::finish_chunk("stop")) + "data: [DONE]\n\n";
  return stream_of(std::move(written), std::chrono::milliseconds(entry.value("pause_ms", 0)));
}

std::vector<ScriptedAnswer> read_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the script " + path);
  const json script = json::parse(in);
  if (!script.is_array()) throw std::runtime_error("the script must be a JSON array");
  std::vector<ScriptedAnswer> answers;
  for (std::size_t step = 0; step < script.size(); ++step) {
    const json& entry = script[step];
    if (entry.contains("tool_calls")) {
      answers.push_back(tool_call_answer(entry.at("tool_calls"), step));
    } else if (entry.contains("text")) {
      answers.push_back(text_answer(entry));
    } else {
      throw std::runtime_error("script entry " + std::to_string(step) + " has neither tool_calls nor text");
    }
  }
  return answers;
}

json request_record(const RecordedRequest& request) {
  json headers = json::array();
  for (const auto& h : request.headers) headers.push_back(json::array({h.name, h.value}));
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) body = request.body;
  return json{{"method", request.method},
              {"target", request.target},
              {"headers", std::move(headers)},
              {"body", std::move(body)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake_model_program SCRIPT.json REQUESTS.jsonl\n";
    return 2;
  }
  std::vector<ScriptedAnswer> answers;
  try {
    answers = read_script(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "fake_model_program: " << e.what() << "\n";
    return 2;
  }
  std::ofstream log(argv[2], std::ios::app);
  if (!log) {
    std::cerr << "fake_model_program: cannot write " << argv[2] << "\n";
    return 2;
  }

  FakeModelEndpoint endpoint;
  for (auto& answer : answers) endpoint.enqueue(std::move(answer));
  std::cout << endpoint.base_url() << std::endl;

  std::atomic<bool> input_closed = false;
  std::thread watcher([&] {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    input_closed = true;
  });

  std::size_t written = 0;
  while (!input_closed) {
    if (!endpoint.server().wait_for_requests(written + 1, std::chrono::milliseconds(50))) continue;
    const auto requests = endpoint.requests();
    for (; written < requests.size(); ++written) log << dump(request_record(requests[written])) << "\n";
    log.flush();
  }
  watcher.join();
  endpoint.server().stop();
  return 0;
}
