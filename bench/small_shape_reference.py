"""The reference's side of bench_asr_small_shape: faster-whisper's engine (CTranslate2, int8) on a
model folder, timing the encoder on one 30-s window and the greedy decoder on a batch of windows,
the end of text suppressed so that every sequence runs to the same number of tokens. Prints JSON.

    python small_shape_reference.py MODEL_DIR WAV --threads T --batch B --tokens N --repeat R
"""

import argparse
import json
import resource
import time

import ctranslate2
import numpy as np
from faster_whisper.audio import decode_audio
from faster_whisper.feature_extractor import FeatureExtractor

SOT, JA, TRANSCRIBE, NO_TIMESTAMPS, EOT = 50258, 50266, 50359, 50363, 50257


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("model")
    parser.add_argument("wav")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--batch", type=int, default=8)
    parser.add_argument("--tokens", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    model = ctranslate2.models.Whisper(args.model, device="cpu", compute_type="int8", intra_threads=args.threads)
    audio = decode_audio(args.wav, sampling_rate=16000)[: 30 * 16000]
    features = FeatureExtractor(feature_size=model.n_mels)(audio)[:, :3000]
    features = np.pad(features, ((0, 0), (0, 3000 - features.shape[1])))
    one = ctranslate2.StorageView.from_array(np.ascontiguousarray(features[None], dtype=np.float32))
    batch = ctranslate2.StorageView.from_array(
        np.ascontiguousarray(np.repeat(features[None], args.batch, axis=0), dtype=np.float32)
    )

    model.encode(one)
    encoder = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        model.encode(one)
        encoder.append(time.perf_counter() - start)

    encoded = model.encode(batch, to_cpu=False)
    prompts = [[SOT, JA, TRANSCRIBE, NO_TIMESTAMPS]] * args.batch

    def generate(max_length):
        result = model.generate(
            encoded,
            prompts,
            beam_size=1,
            max_length=max_length,
            suppress_blank=False,
            suppress_tokens=[EOT],
        )
        return len(result[0].sequences_ids[0])

    # The length limit that gives the tokens asked for (whether it counts the prompt is the
    # engine's business).
    max_length = args.tokens
    tokens = generate(max_length)
    while tokens != args.tokens and 0 < max_length < 448:
        max_length += args.tokens - tokens
        tokens = generate(max_length)
    decoder = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        tokens = generate(max_length)
        decoder.append(time.perf_counter() - start)

    print(
        json.dumps(
            {
                "encoder_seconds": min(encoder),
                "decoder_seconds": min(decoder),
                "tokens": tokens,
                "batch": args.batch,
                "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
            }
        )
    )


if __name__ == "__main__":
    main()
