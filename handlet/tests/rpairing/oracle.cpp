#include "oracle.hpp"

#include "veltrani/testing/fake_phone.hpp"

namespace handlet::rpairing_test {

std::string shell(const std::string& command, int* status) {
    std::string out = veltrani::testing::capture_command(command, status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string oracle(const std::string& args, int* status) {
    return shell(std::string(VELTRANI_PYTHON) + " '" + VELTRANI_TEST_DIR + "/rpairing_oracle.py' " + args, status);
}

const veltrani::json::Value* at(const veltrani::json::Value& v, std::initializer_list<std::string_view> path) {
    const veltrani::json::Value* cur = &v;
    for (auto key : path) {
        const auto* obj = cur->as_object();
        if (!obj) return nullptr;
        auto it = obj->find(key);
        if (it == obj->end()) return nullptr;
        cur = &it->second;
    }
    return cur;
}

std::string text_at(const veltrani::json::Value& v, std::initializer_list<std::string_view> path) {
    const veltrani::json::Value* x = at(v, path);
    return x && x->as_string() ? *x->as_string() : std::string("<none>");
}

}  // namespace handlet::rpairing_test
