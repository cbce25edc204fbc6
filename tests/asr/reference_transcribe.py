#!/usr/bin/env python3
"""Runs the reference recogniser (faster-whisper on CTranslate2) for the speech engine's tests and
benchmark and prints what it found as JSON on standard output.

  reference_transcribe.py transcribe MODEL_DIR WAV [--threads N] [--compute-type T]
                          [--without-timestamps] [--max-new-tokens N]
  reference_transcribe.py batched MODEL_DIR WAV [--threads N] [--compute-type T] [--batch-size N]
                          [--no-vad-filter] [--clips S,E,S,E...] [--no-word-timestamps]
                          [--initial-prompt TEXT]
  reference_transcribe.py encode MODEL_DIR TEXTS_JSON
  reference_transcribe.py features WAV
  reference_transcribe.py decode MODEL_DIR TOKENS_JSON
  reference_transcribe.py vad WAV [--options JSON]
  reference_transcribe.py align MODEL_DIR WAV REQUESTS_JSON [--threads N] [--compute-type T]

`align` treats the WAV (at most 30 s) as one window, as the batched pipeline treats a chunk, and
answers each request {"tokens": [...] or "text": "...", "prompt": "..." (optional),
"num_frames": N (optional)} with CTranslate2's alignment of those text tokens (token
probabilities, the warping path) and, without a prompt, faster-whisper's word times for them:
of one segment spanning the window, or of the request's "segments" ([{"tokens", "start",
"end"}]) in a window starting at frame "seek" after speech ending at "last_speech_timestamp".

The WAV (16 kHz mono 16-bit) is read as int16 / 32768, exactly as the engine's callers read it,
so that both sides see the same float samples.
"""
import argparse
import json
import resource
import sys
import time
import wave

import numpy as np


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2 or w.getframerate() != 16000:
            raise SystemExit(f"{path}: expected 16 kHz mono 16-bit PCM")
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / np.float32(32768.0)


def peak_rss_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def cmd_transcribe(args):
    from faster_whisper import WhisperModel

    audio = read_wav(args.wav)
    rss_before = peak_rss_kb()
    t0 = time.perf_counter()
    model = WhisperModel(args.model, device="cpu", compute_type=args.compute_type, cpu_threads=args.threads)
    t1 = time.perf_counter()
    segments, info = model.transcribe(
        audio,
        language="ja",
        beam_size=1,
        temperature=0.0,  # greedy, no fallback
        condition_on_previous_text=False,
        vad_filter=False,
        word_timestamps=False,
        without_timestamps=args.without_timestamps,
        max_new_tokens=args.max_new_tokens,
    )
    out = []
    for s in segments:
        out.append({"start": s.start, "end": s.end, "text": s.text, "tokens": list(s.tokens),
                    "avg_logprob": s.avg_logprob, "no_speech_prob": s.no_speech_prob})
    t2 = time.perf_counter()
    json.dump({
        "segments": out,
        "duration": info.duration,
        "load_seconds": t1 - t0,
        "transcribe_seconds": t2 - t1,
        "peak_rss_kb": peak_rss_kb(),
        "rss_before_model_kb": rss_before,
    }, sys.stdout, ensure_ascii=False)


def cmd_batched(args):
    """faster-whisper's BatchedInferencePipeline with the product's request: beam 1, voice
    filter, word times, 8-bit."""
    from faster_whisper import BatchedInferencePipeline, WhisperModel

    audio = read_wav(args.wav)
    rss_before = peak_rss_kb()
    t0 = time.perf_counter()
    model = WhisperModel(args.model, device="cpu", compute_type=args.compute_type, cpu_threads=args.threads)
    pipeline = BatchedInferencePipeline(model)
    t1 = time.perf_counter()
    clips = None
    if args.clips:
        values = [float(v) for v in args.clips.split(",")]
        clips = [{"start": values[i], "end": values[i + 1]} for i in range(0, len(values), 2)]
    segments, info = pipeline.transcribe(
        audio,
        language="ja",
        beam_size=1,
        vad_filter=not args.no_vad_filter,
        word_timestamps=not args.no_word_timestamps,
        batch_size=args.batch_size,
        initial_prompt=args.initial_prompt,
        clip_timestamps=clips,
    )
    out = []
    for s in segments:
        words = [{"start": w.start, "end": w.end, "word": w.word, "probability": w.probability}
                 for w in (s.words or [])]
        out.append({"start": s.start, "end": s.end, "text": s.text, "tokens": list(s.tokens),
                    "avg_logprob": s.avg_logprob, "no_speech_prob": s.no_speech_prob, "words": words})
    t2 = time.perf_counter()
    json.dump({
        "segments": out,
        "duration": info.duration,
        "duration_after_vad": info.duration_after_vad,
        "load_seconds": t1 - t0,
        "transcribe_seconds": t2 - t1,
        "peak_rss_kb": peak_rss_kb(),
        "rss_before_model_kb": rss_before,
    }, sys.stdout, ensure_ascii=False)


def cmd_encode(args):
    import tokenizers

    tok = tokenizers.Tokenizer.from_file(f"{args.model}/tokenizer.json")
    with open(args.texts, encoding="utf-8") as f:
        texts = json.load(f)
    # faster-whisper's Tokenizer.encode: no special tokens added.
    json.dump([tok.encode(t, add_special_tokens=False).ids for t in texts], sys.stdout)


def cmd_features(args):
    from faster_whisper.feature_extractor import FeatureExtractor

    audio = read_wav(args.wav)
    mel = FeatureExtractor()(audio)
    json.dump({"n_mels": int(mel.shape[0]), "frames": int(mel.shape[1]),
               "data": [float(v) for v in mel.astype(np.float32).ravel()]}, sys.stdout)


def cmd_decode(args):
    import tokenizers

    tok = tokenizers.Tokenizer.from_file(f"{args.model}/tokenizer.json")
    with open(args.tokens, encoding="utf-8") as f:
        lists = json.load(f)
    # faster-whisper's Tokenizer.decode: text tokens only (below <|endoftext|>), byte-level joined.
    eot = tok.token_to_id("<|endoftext|>")
    json.dump([tok.decode([t for t in ids if t < eot]) for ids in lists], sys.stdout, ensure_ascii=False)


def cmd_vad(args):
    from faster_whisper.vad import (SpeechTimestampsMap, VadOptions, collect_chunks, get_speech_timestamps,
                                    get_vad_model)

    audio = read_wav(args.wav)
    # The batched pipeline's options unless others are given.
    options = VadOptions(**json.loads(args.options)) if args.options else VadOptions(
        max_speech_duration_s=30, min_silence_duration_ms=160)
    # The probabilities exactly as get_speech_timestamps computes them.
    padded = np.pad(audio, (0, 512 - audio.shape[0] % 512))
    model = get_vad_model()
    t0 = time.perf_counter()
    probs = model(padded)
    probability_seconds = time.perf_counter() - t0
    spans = get_speech_timestamps(audio, options)
    chunks, metadata = collect_chunks(audio, spans, max_duration=30)
    # Times on the speech-only time line mapped back: chunk bounds, midpoints and exact span ends.
    ts_map = SpeechTimestampsMap(spans, 16000) if spans else None
    probes = []
    words = []
    if ts_map:
        times = set()
        for m in metadata:
            for t in (m["offset"], m["offset"] + m["duration"] / 2, m["offset"] + m["duration"]):
                times.add(round(t, 3))
        for end in ts_map.chunk_end_sample:
            times.add(end / 16000)
            times.add(end / 16000 + 0.013)
        # Words that straddle a removed silence: both ends go through the span of their midpoint.
        for end in ts_map.chunk_end_sample:
            start, stop = end / 16000 - 0.25, end / 16000 + 0.15
            index = ts_map.get_chunk_index((start + stop) / 2)
            words.append({"start": start, "end": stop, "original_start": ts_map.get_original_time(start, index),
                          "original_end": ts_map.get_original_time(stop, index)})
        for t in sorted(times):
            probes.append({"time": t, "index": ts_map.get_chunk_index(t),
                           "end_index": ts_map.get_chunk_index(t, is_end=True),
                           "original": ts_map.get_original_time(t),
                           "original_end": ts_map.get_original_time(t, is_end=True)})
    json.dump({
        "samples": int(audio.shape[0]),
        "probabilities": [float(p) for p in np.asarray(probs).ravel()],
        "spans": [{"start": int(s["start"]), "end": int(s["end"])} for s in spans],
        "chunks": [{"offset": m["offset"], "duration": m["duration"], "samples": int(c.shape[0]),
                    "checksum": float(np.sum(c.astype(np.float64)))} for c, m in zip(chunks, metadata)],
        "probes": probes,
        "words": words,
        "probability_seconds": probability_seconds,
    }, sys.stdout)


def cmd_align(args):
    from faster_whisper import WhisperModel
    from faster_whisper.audio import pad_or_trim
    from faster_whisper.tokenizer import Tokenizer

    model = WhisperModel(args.model, device="cpu", compute_type=args.compute_type, cpu_threads=args.threads)
    tokenizer = Tokenizer(model.hf_tokenizer, True, task="transcribe", language="ja")
    audio = read_wav(args.wav)
    features = model.feature_extractor(audio)[..., :-1]
    content_frames = features.shape[-1]
    if content_frames > model.feature_extractor.nb_max_frames:
        raise SystemExit("align: the audio is longer than one window")
    encoder_output = model.encode(pad_or_trim(features))
    duration = len(audio) / 16000
    with open(args.requests, encoding="utf-8") as f:
        requests = json.load(f)
    answers = []
    for r in requests:
        tokens = r["tokens"] if "tokens" in r else tokenizer.encode(r["text"])
        start = list(tokenizer.sot_sequence)
        if r.get("prompt"):
            prompt = tokenizer.encode(r["prompt"])
            start = [tokenizer.sot_prev] + prompt[-(model.max_length // 2 - 1):] + start
        num_frames = r.get("num_frames", content_frames)
        result = model.model.align(encoder_output, start, [tokens], [num_frames], median_filter_width=7)[0]
        answer = {"tokens": tokens, "start_sequence": start,
                  "text_token_probs": [float(p) for p in result.text_token_probs],
                  "alignments": [[int(i), int(j)] for i, j in result.alignments]}
        if not r.get("prompt"):
            # faster-whisper's word times of the window's segments (default: one spanning it).
            seek = r.get("seek", 0)
            segments = [{"tokens": g["tokens"], "start": g["start"], "end": g["end"], "seek": seek}
                        for g in r.get("segments", [{"tokens": tokens, "start": 0.0, "end": duration}])]
            last = model.add_word_timestamps([segments], tokenizer, encoder_output, [num_frames],
                                             "\"'“¿([{-", "\"'.。,，!！?？:：”)]}、",
                                             r.get("last_speech_timestamp", 0.0))
            answer["segments"] = [{"start": float(g["start"]), "end": float(g["end"]),
                                   "words": [{"word": w["word"], "start": float(w["start"]), "end": float(w["end"]),
                                              "probability": float(w["probability"])} for w in g["words"]]}
                                  for g in segments]
            answer["last_speech_timestamp"] = float(last)
        answers.append(answer)
    json.dump(answers, sys.stdout, ensure_ascii=False)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("transcribe")
    t.add_argument("model")
    t.add_argument("wav")
    t.add_argument("--threads", type=int, default=2)
    t.add_argument("--compute-type", default="int8")
    t.add_argument("--without-timestamps", action="store_true")
    t.add_argument("--max-new-tokens", type=int, default=None)
    b = sub.add_parser("batched")
    b.add_argument("model")
    b.add_argument("wav")
    b.add_argument("--threads", type=int, default=2)
    b.add_argument("--compute-type", default="int8")
    b.add_argument("--batch-size", type=int, default=8)
    b.add_argument("--no-vad-filter", action="store_true")
    b.add_argument("--clips", default=None)
    b.add_argument("--no-word-timestamps", action="store_true")
    b.add_argument("--initial-prompt", default=None)
    e = sub.add_parser("encode")
    e.add_argument("model")
    e.add_argument("texts")
    f = sub.add_parser("features")
    f.add_argument("wav")
    d = sub.add_parser("decode")
    d.add_argument("model")
    d.add_argument("tokens")
    v = sub.add_parser("vad")
    v.add_argument("wav")
    v.add_argument("--options", default=None, help="VadOptions fields as JSON (default: the batched pipeline's)")
    a = sub.add_parser("align")
    a.add_argument("model")
    a.add_argument("wav")
    a.add_argument("requests")
    a.add_argument("--threads", type=int, default=2)
    a.add_argument("--compute-type", default="int8")
    args = p.parse_args()
    {"transcribe": cmd_transcribe, "batched": cmd_batched, "encode": cmd_encode, "features": cmd_features,
     "decode": cmd_decode, "vad": cmd_vad, "align": cmd_align}[args.cmd](args)


if __name__ == "__main__":
    main()
