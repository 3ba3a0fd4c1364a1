// Terminal expression factoring: one recursive rewrite of a lexer
// expression, applied to every terminal before the tokenizer build, that
// keeps the byte language and makes the expression cheaper to compile.
//
// It dissolves Shared nodes (the result owns every node and contains no
// Shared node; a wrapped body is read in place, never copied first),
// flattens nested sequences, drops Epsilon items of sequences, and pulls
// out of a choice a common first byte of literal alternatives, else a
// common first item, else a common last item. Every factoring step
// recurses on a strictly smaller choice, so the rewrite ends; repeated
// steps pull a whole common literal prefix out byte by byte. Nested
// choices are not flattened and duplicate alternatives stay.
//
// Caller: the tokenizer build.
#pragma once

#include <vector>

#include "automata/lexer/expr.hpp"

namespace quarvel::compiler::pipeline {

automata::lexer::Expr factor_lexer_expr(automata::lexer::Expr expr);
// The same rewrite of an expression the caller keeps: it is read, not
// copied, so only the result's nodes are built (a terminal's key exclusions
// hold thousands of nodes).
automata::lexer::Expr factored_lexer_expr(const automata::lexer::Expr& expr);
// Epsilon for no items, the item itself for one, a Seq otherwise.
automata::lexer::Expr seq_from_items(std::vector<automata::lexer::Expr> items);

}  // namespace quarvel::compiler::pipeline
