// The KesmoSuvasta query unit: plays the instance with this identifier in
// order, jumping at random to similar frames far enough away. See the help
// file for the commands that create and analyse an instance.
KesmoSuvastaQuery : AbstractKesmoQuery {

	*ar { |id = 0, source = -1, numBands = 64, threshold = 0.3, minDur = 10, minDist = 10,
		forget = 1, start = 0, outputBuffer = -1, fftSettings = #[2048, 512, -1], maxFFTSize = 16384|
		^this.prNewQuery(id,
			[source ? -1, numBands, threshold, minDur, minDist, forget, start, outputBuffer ? -1],
			fftSettings, maxFFTSize)
	}

	*controlNames {
		^#[\source, \numBands, \threshold, \minDur, \minDist, \forget, \start, \outputBuffer,
			\fftSettings, \fftSettings, \fftSettings, \maxFFTSize]
	}
}
