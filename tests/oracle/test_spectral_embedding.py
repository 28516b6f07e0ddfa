"""The spectral embedding agrees with a dense eigen-decomposition.

Affinities come from a few dozen STFT frames of a real recording; the
Laplacian I - D^-1/2 W D^-1/2 is decomposed by numpy and its smallest
eigenvalues are compared with what the tool's Lanczos solver returns.
"""

import os
import subprocess
import sys

import numpy as np
import scipy.io.wavfile

BUILD = os.environ["KESMO_BUILD_DIR"]
TOOL = os.path.join(BUILD, "tests", "oracle_spectral_embedding")
SOUND = "/usr/share/SuperCollider/sounds/a11wlk01.wav"


def frames(count, window=1024, hop=512, start=20000):
    _, x = scipy.io.wavfile.read(SOUND)
    x = x.astype(np.float64) / 32768.0
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(window) / window)
    rows = [np.abs(np.fft.rfft(w * x[start + f * hop:start + f * hop + window])) for f in range(count)]
    return np.array(rows)


def run(affinity, k):
    n = affinity.shape[0]
    text = f"{n} {k}\n" + "\n".join(" ".join(repr(float(v)) for v in row) for row in affinity) + "\n"
    out = subprocess.run([TOOL], input=text, capture_output=True, text=True, check=True).stdout.split("\n")
    head = out[0].split(" ", 1)
    if head[0] != "ok":
        return None, head[1]
    m = int(head[1])
    values = np.array([float(v) for v in out[1:1 + m]])
    vectors = np.array([[float(v) for v in line.split()] for line in out[1 + m:1 + m + n]]).reshape(n, m)
    return values, vectors


def laplacian(affinity):
    d = 1.0 / np.sqrt(affinity.sum(axis=1))
    return np.eye(len(d)) - d[:, None] * affinity * d[None, :]


def check(name, affinity, k):
    values, vectors = run(affinity, k)
    assert values is not None, f"{name}: {vectors}"
    lap = laplacian(affinity)
    expected = np.linalg.eigh(lap)[0]
    expected = expected[np.argsort(np.abs(expected))][:k + 1]
    assert len(values) == k + 1, f"{name}: {len(values)} of {k + 1} eigenpairs converged"
    gap = np.max(np.abs(values - expected))
    assert gap < 1e-4, f"{name}: eigenvalues {values} vs {expected} (max gap {gap:.3g})"
    assert np.all(np.diff(np.abs(values)) >= -1e-12), f"{name}: not in ascending magnitude"
    residual = np.linalg.norm(lap @ vectors - vectors * values[None, :], axis=0)
    assert np.all(residual < 1e-3), f"{name}: residuals {residual}"
    assert np.allclose(np.linalg.norm(vectors, axis=0), 1.0, atol=1e-8), f"{name}: vectors not unit"
    print(f"{name}: n={affinity.shape[0]} k={k} max eigenvalue gap {gap:.2e}, max residual {residual.max():.2e}")


def main():
    mags = frames(48)
    logs = np.log(mags + 1e-9)

    # Gaussian kernel on log-spectra: dense, every pair joined.
    sq = ((logs[:, None, :] - logs[None, :, :]) ** 2).sum(axis=2)
    gaussian = np.exp(-sq / np.median(sq))
    check("gaussian", gaussian, 5)

    # The clustering's own rule on cosine distances: 1 - d where d < 0.25.
    unit = mags / np.linalg.norm(mags, axis=1, keepdims=True)
    dist = np.clip(1.0 - unit @ unit.T, 0.0, None)
    np.fill_diagonal(dist, 0.0)
    sparse = np.where(dist < 0.25, 1.0 - dist, 0.0)
    assert 0 < np.count_nonzero(sparse) < sparse.size, "want a sparse, non-trivial graph"
    check("thresholded", sparse, 4)

    # Sizes the solver rejects come back as its error text.
    _, error = run(gaussian[:10, :10], 4)
    assert error == "ncv must satisfy nev < ncv <= n, n is the size of matrix", error
    _, error = run(gaussian[:10, :10], 9)
    assert error == "nev must satisfy 1 <= nev <= n - 1, n is the size of matrix", error
    return 0


if __name__ == "__main__":
    sys.exit(main())
