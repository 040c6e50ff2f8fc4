// The project's own clang-tidy check, loaded by scripts/tidy with --load.
//
// veltrani-coroutine-params: a coroutine that takes a reference,
// std::string_view or std::span parameter. An awaitable runs only when first
// resumed, so what such a parameter refers to may be gone by then. Every
// co_await (the implicit initial one included) whose enclosing function, a
// lambda's included, has such a parameter is a site; scripts/tidy checks the
// sites against its allow-list. Running inside clang-tidy means each source
// is parsed once for all the checks.
#include <clang-tidy/ClangTidyCheck.h>
#include <clang-tidy/ClangTidyModule.h>
#include <clang-tidy/ClangTidyModuleRegistry.h>
#include <clang/ASTMatchers/ASTMatchFinder.h>
#include <clang/ASTMatchers/ASTMatchers.h>

namespace {

using namespace clang::ast_matchers;

class CoroutineParamsCheck : public clang::tidy::ClangTidyCheck {
public:
    using ClangTidyCheck::ClangTidyCheck;

    void registerMatchers(MatchFinder* finder) override {
        auto borrowing = parmVarDecl(anyOf(
                                         hasType(referenceType()),
                                         hasType(hasUnqualifiedDesugaredType(recordType(hasDeclaration(
                                             namedDecl(hasAnyName("::std::basic_string_view", "::std::span"))))))))
                             .bind("param");
        // AsIs: the implicit initial and final awaits live in the coroutine
        // body's implicit nodes.
        finder->addMatcher(
            traverse(clang::TK_AsIs, coawaitExpr(forFunction(functionDecl(hasAnyParameter(borrowing))))), this);
    }

    void check(const MatchFinder::MatchResult& result) override {
        const auto* param = result.Nodes.getNodeAs<clang::ParmVarDecl>("param");
        if (param == nullptr) return;
        diag(param->getBeginLoc(), "coroutine parameter '%0' of type '%1' borrows what the caller passed")
            << param->getName() << param->getType().getAsString(result.Context->getPrintingPolicy());
    }
};

class VeltraniModule : public clang::tidy::ClangTidyModule {
public:
    void addCheckFactories(clang::tidy::ClangTidyCheckFactories& factories) override {
        factories.registerCheck<CoroutineParamsCheck>("veltrani-coroutine-params");
    }
};

clang::tidy::ClangTidyModuleRegistry::Add<VeltraniModule> registered("veltrani-module",
                                                                      "Veltrani GPS's own checks.");

}  // namespace
