// The KesmoTalmera query unit: plays the instance with this identifier by
// walking its graph of similar frames. See the help file for the commands
// that create and analyse an instance.
KesmoTalmeraQuery : AbstractKesmoQuery {

	*ar { |id = 0, source = -1, numBands = 64, threshold = 0.3, nClusters = 10,
		forgetfulness = 100, randomness = 0.1, phase = 1, start = 0, outputBuffer = -1,
		fftSettings = #[2048, 512, -1], maxFFTSize = 16384|
		^this.prNewQuery(id,
			[source ? -1, numBands, threshold, nClusters, forgetfulness, randomness, phase, start,
				outputBuffer ? -1],
			fftSettings, maxFFTSize)
	}

	*controlNames {
		^#[\source, \numBands, \threshold, \nClusters, \forgetfulness, \randomness, \phase, \start,
			\outputBuffer, \fftSettings, \fftSettings, \fftSettings, \maxFFTSize]
	}
}
