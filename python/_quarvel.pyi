"""Grammar-constrained decoding: token masks for JSON Schema, Lark, EBNF and qvel grammars."""

from typing import Any, Mapping, Sequence, type_check_only

import numpy as np
import numpy.typing as npt

__all__ = ["Vocab", "Constraint", "ConstraintState", "DynamicConstraint", "DynamicConstraintState", "_internal"]

_TokenIds = Sequence[int]
_Bitmask = npt.NDArray[np.int32]

# The internal-error exception: not a module attribute (the class is made on
# first use); it derives from BaseException, so `except Exception` misses it.
@type_check_only
class InternalError(BaseException):
    """A broken internal invariant of quarvel stopped the operation."""

class Vocab:
    """A token vocabulary: token ids and their bytes."""

    @staticmethod
    def from_dict(token_to_id: Mapping[bytes, int]) -> Vocab:
        """Returns the vocabulary of a {bytes: id} dict."""
    @staticmethod
    def from_id_to_bytes(id_to_bytes: Mapping[int, bytes]) -> Vocab:
        """Returns the vocabulary of an {id: bytes} dict."""
    @staticmethod
    def from_llama_cpp(llm: Any) -> Vocab:
        """Build the byte vocabulary used by a llama-cpp-python `Llama` model.

        EOG, control, unused, and empty-piece tokens are omitted from the byte
        vocabulary. EOG IDs remain available through `llama_cpp_end_token_ids`
        so callers can pass them explicitly to a constraint constructor."""
    @property
    def llama_cpp_end_token_ids(self) -> list[int]:
        """The end-of-generation ids of the llama.cpp model (empty for other vocabularies)."""

class Constraint:
    """Compiled grammar constraint. Immutable, thread-safe."""

    @staticmethod
    def from_json_schema(schema: str, vocab: Vocab, end_token_ids: _TokenIds | None = None) -> Constraint:
        """Returns the constraint of a JSON Schema given as JSON text."""
    @staticmethod
    def from_lark(lark_source: str, vocab: Vocab, end_token_ids: _TokenIds | None = None) -> Constraint:
        """Returns the constraint of a Lark grammar."""
    @staticmethod
    def from_qvel_grammar(qvel_source: str, vocab: Vocab, end_token_ids: _TokenIds | None = None) -> Constraint:
        """Returns the constraint of a qvel grammar."""
    @staticmethod
    def from_ebnf(ebnf_source: str, vocab: Vocab, end_token_ids: _TokenIds | None = None) -> Constraint:
        """Returns the constraint of an EBNF grammar."""
    @staticmethod
    def load(data: bytes, vocab: Vocab) -> Constraint:
        """Returns the constraint that `save` wrote into `data`."""
    def save(self) -> bytes:
        """Returns the constraint as bytes for `load`."""
    def mask_len(self) -> int:
        """Returns the number of int32 words a bitmask needs."""
    def start(self, max_rollback_tokens: int = 0) -> ConstraintState:
        """Returns a new state at the start of the text."""

class ConstraintState:
    """Mutable per-sequence parse state."""

    def mask(self, size: int | None = None) -> npt.NDArray[np.bool_]:
        """Returns the allowed tokens as a bool array of `size` (default: largest id + 1)."""
    def fill_mask(self, bitmask: _Bitmask) -> None:
        """Writes the allowed tokens into `bitmask` (bit t % 32 of word t // 32); returns None."""
    def commit_token(self, token_id: int) -> None:
        """Commits one token; returns None, raises ValueError when it is not allowed."""
    def commit_tokens(self, token_ids: _TokenIds) -> None:
        """Commits tokens in order; returns None, raises ValueError at the first refused one."""
    def commit_bytes(self, data: bytes) -> None:
        """Commits raw bytes; returns None, raises ValueError when they are not allowed."""
    def rollback(self, num_tokens: int) -> None:
        """Undoes the last `num_tokens` commits; returns None."""
    def validate_tokens(self, token_ids: _TokenIds) -> list[int]:
        """Returns the longest prefix of `token_ids` that commits, leaving the state unchanged."""
    def is_failed(self) -> bool:
        """Returns whether the state holds no live parse."""
    def forced(self) -> list[int]:
        """Returns the tokens that the text must continue with."""
    def is_complete(self) -> bool:
        """Returns whether the text committed so far is a complete text of the language."""
    def is_finished(self) -> bool:
        """Returns the same as `is_complete`."""

class DynamicConstraint:
    """Compiled grammar constraint, masks computed at each step. Immutable, thread-safe."""

    @staticmethod
    def from_json_schema(schema: str, vocab: Vocab, end_token_ids: _TokenIds | None = None) -> DynamicConstraint:
        """Returns the constraint of a JSON Schema given as JSON text."""
    @staticmethod
    def from_lark(lark_source: str, vocab: Vocab, end_token_ids: _TokenIds | None = None) -> DynamicConstraint:
        """Returns the constraint of a Lark grammar."""
    @staticmethod
    def from_qvel_grammar(
        qvel_source: str, vocab: Vocab, end_token_ids: _TokenIds | None = None
    ) -> DynamicConstraint:
        """Returns the constraint of a qvel grammar."""
    @staticmethod
    def from_ebnf(ebnf_source: str, vocab: Vocab, end_token_ids: _TokenIds | None = None) -> DynamicConstraint:
        """Returns the constraint of an EBNF grammar."""
    @staticmethod
    def load(data: bytes, vocab: Vocab) -> DynamicConstraint:
        """Returns the constraint that `save` wrote into `data`."""
    def save(self) -> bytes:
        """Returns the constraint as bytes for `load`."""
    def mask_len(self) -> int:
        """Returns the number of int32 words a bitmask needs."""
    def start(self) -> DynamicConstraintState:
        """Returns a new state at the start of the text."""

class DynamicConstraintState:
    """Mutable per-sequence parse state of a DynamicConstraint."""

    def commit_bytes(self, data: bytes) -> None:
        """Commits raw bytes; returns None, raises ValueError when they are not allowed."""
    def commit_token(self, token_id: int) -> None:
        """Commits one token; returns None, raises ValueError when it is not allowed."""
    def commit_tokens(self, token_ids: _TokenIds) -> None:
        """Commits tokens in order; returns None, raises ValueError at the first refused one."""
    def fill_mask(self, bitmask: _Bitmask) -> None:
        """Writes the allowed tokens into `bitmask` (bit t % 32 of word t // 32); returns None."""
    def fill_mask_bounded(self, bitmask: _Bitmask, timeout_ms: int) -> None:
        """Writes the allowed tokens into `bitmask`; returns None, raises ValueError past `timeout_ms`."""
    def forced(self) -> list[int]:
        """Returns the tokens that the text must continue with."""
    def is_complete(self) -> bool:
        """Returns whether the text committed so far is a complete text of the language."""
    def is_finished(self) -> bool:
        """Returns the same as `is_complete`."""
    def mask(self, size: int | None = None) -> npt.NDArray[np.bool_]:
        """Returns the allowed tokens as a bool array of `size` (default: largest id + 1)."""

@type_check_only
class _InternalModule:
    """Unstable internal API for QRT and repository tooling. No compatibility guarantees."""

    @staticmethod
    def clear_stale_weights() -> None:
        """Drops the cached weights that no compiled record uses; returns None."""
    @staticmethod
    def clear_weight_op_caches() -> None:
        """Drops the caches of weight operations; returns None."""
    @staticmethod
    def clear_weight_caches() -> None:
        """Drops every weight cache; returns None."""
    @staticmethod
    def compiler_cache_stats(vocab: Vocab | None) -> dict[str, int]:
        """Returns the compiler cache sizes by name (with the vocabulary's, when given)."""
    @staticmethod
    def prepare_vocab_for_compile(vocab: Vocab) -> None:
        """Builds the vocabulary's compile views ahead of the first compile; returns None."""
    @staticmethod
    def compile_grammar_def_json(grammar_def_json: str, vocab: Vocab) -> Constraint:
        """Returns the Constraint of a compiler grammar given as GrammarDef JSON."""
    @staticmethod
    def dump_json_schema_grammar_qvel(schema_json: str) -> str:
        """Returns the qvel grammar that a JSON Schema lowers to."""
    @staticmethod
    def num_parser_states(constraint: Constraint) -> int:
        """Returns the number of parse-table states of a Constraint."""
    @staticmethod
    def terminal_display_names(constraint: Constraint) -> list[str]:
        """Returns the display names of a Constraint's terminals by terminal id."""
    @staticmethod
    def terminal_display_name(constraint: Constraint, terminal_id: int) -> str | None:
        """Returns one terminal's display name, or None past the last terminal."""
    @staticmethod
    def fill_mask_timed_ns(state: ConstraintState, bitmask: _Bitmask) -> int:
        """Fills the mask like `fill_mask`; returns its time in nanoseconds."""
    @staticmethod
    def fill_mask_profiled(state: ConstraintState, bitmask: _Bitmask) -> dict[str, int]:
        """Fills the mask like `fill_mask`; returns its profile counters by name."""
    @staticmethod
    def commit_token_timed_ns(state: ConstraintState, token_id: int) -> int:
        """Commits like `commit_token`; returns its time in nanoseconds."""
    @staticmethod
    def commit_token_profiled(state: ConstraintState, token_id: int) -> dict[str, int]:
        """Commits like `commit_token`; returns its profile (path taken and times) by name."""
    @staticmethod
    def parser_root_count(state: ConstraintState) -> int:
        """Returns the number of parser stack roots of the state."""
    @staticmethod
    def parser_path_count(state: ConstraintState, limit: int) -> int:
        """Returns the number of parser stack paths of the state, counted up to `limit`."""
    @staticmethod
    def debug_parser_stacks(state: ConstraintState) -> list[tuple[int, list[tuple[list[int], list[tuple[int, list[int]]]]]]]:
        """Returns the state's parser stacks by lexer state, each with its side map."""
    @staticmethod
    def commit_token_per_advance(state: ConstraintState, token_id: int) -> dict[str, Any]:
        """Commits like `commit_token`; returns every parser advance with its trace and the final stacks."""

_internal: _InternalModule
