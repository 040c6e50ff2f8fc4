#!/usr/bin/env python3
"""Writes stub classes for the WebView2 COM interfaces the web-view host
calls, from the SDK's own header in the build's library cache: every method
answers E_NOTIMPL, and IUnknown counts references. The tests' fakes derive
from them and override what the host uses.

    webview2_stubs.py WebView2.h OUT.hpp INTERFACE...
"""
import re
import sys


def main():
    header, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    text = open(header, encoding="utf-8", errors="replace").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    found = {}
    for m in re.finditer(r'MIDL_INTERFACE\("[^"]+"\)\s*(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\};', text, re.S):
        found[m.group(1)] = (m.group(2), m.group(3))
    lines = [
        "// Generated from the WebView2 SDK header by webview2_stubs.py.",
        "#pragma once",
        "#include <atomic>",
        '#include "WebView2.h"',
        "#pragma GCC diagnostic push",
        '#pragma GCC diagnostic ignored "-Wunused-parameter"',
        "namespace webview2_stubs {",
    ]
    for name in names:
        if name not in found:
            sys.exit(f"webview2_stubs.py: no interface {name} in {header}")
        chain = []
        at = name
        while at in found:
            chain.append(at)
            at = found[at][0]
        if at != "IUnknown":
            sys.exit(f"webview2_stubs.py: {name} does not come from IUnknown")
        lines.append(f"class Stub{name} : public {name} {{")
        lines.append("public:")
        lines.append("    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {")
        lines.append("        if (!out) return E_POINTER;")
        conds = " || ".join(["IsEqualIID(riid, IID_IUnknown)"] + [f"IsEqualIID(riid, IID_{c})" for c in chain])
        lines.append(f"        if ({conds}) {{ *out = static_cast<{name}*>(this); AddRef(); return S_OK; }}")
        lines.append("        *out = nullptr; return E_NOINTERFACE;")
        lines.append("    }")
        lines.append("    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }")
        lines.append("    ULONG STDMETHODCALLTYPE Release() override { const ULONG n = --refs_; if (n == 0) delete this; return n; }")
        for iface in reversed(chain):
            for method in re.findall(r"virtual\s+(.*?)\s*=\s*0\s*;", found[iface][1], re.S):
                method = " ".join(method.split())
                lines.append(f"    {method} override {{ return E_NOTIMPL; }}")
        lines.append("protected:")
        lines.append(f"    virtual ~Stub{name}() = default;")
        lines.append("private:")
        lines.append("    std::atomic<ULONG> refs_{1};")
        lines.append("};")
    lines.append("}  // namespace webview2_stubs")
    lines.append("#pragma GCC diagnostic pop")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


main()
